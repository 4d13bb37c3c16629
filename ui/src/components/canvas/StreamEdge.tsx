import { EdgeLabelRenderer, getBezierPath, getSmoothStepPath, type Edge, type EdgeProps } from "@xyflow/react";
import { memo, useLayoutEffect, useRef, type RefObject } from "react";
import type { CanvasState, EdgeKind } from "../../canvas/model";
import { MOTION_TICK_MS, runMotion } from "../../canvas/motion";
import { useReducedMotion } from "../../hooks/useReducedMotion";

export type StreamEdgeData = { kind: EdgeKind; state: CanvasState };

const DOT_PERIOD_MS = 1800;
const DOTS = 3;

// The moving dots of an active edge. They are page elements above the edges, placed by a transform
// on each tick of the canvas's motion clock at points of the path, so the edges under them are
// not redrawn for them. With reduced motion they are hidden and not run at all.
function MovingDots({ kind, path, shape }: { kind: EdgeKind; path: string; shape: RefObject<SVGPathElement | null> }) {
  const dots = useRef<(HTMLDivElement | null)[]>([]);
  const still = useReducedMotion();
  useLayoutEffect(() => {
    const line = shape.current;
    if (still || !line || typeof line.getTotalLength !== "function") return;
    // One place per tick of a pass, the dots a third of a pass apart.
    const length = line.getTotalLength();
    const places = Math.max(1, Math.round(DOT_PERIOD_MS / MOTION_TICK_MS));
    const at: string[] = [];
    for (let i = 0; i < places; i++) {
      const point = line.getPointAtLength((length * i) / places);
      at.push(`translate(${point.x}px, ${point.y}px)`);
    }
    // The elements as they are now: refs are cleared before this effect is cleaned up.
    const elements = [...dots.current];
    const shown = elements.map(() => "");
    const stop = runMotion((time) => {
      const pass = time / DOT_PERIOD_MS;
      elements.forEach((dot, i) => {
        const phase = (pass + i / DOTS) % 1;
        const place = at[Math.floor(phase * places) % places];
        if (!dot || shown[i] === place) return;
        shown[i] = place;
        dot.style.transform = place;
      });
    });
    return () => {
      stop();
      elements.forEach((dot) => dot?.style.removeProperty("transform"));
    };
  }, [path, shape, still]);
  return (
    <EdgeLabelRenderer>
      {Array.from({ length: DOTS }, (_, i) => (
        <div
          key={i}
          className={`stream-edge-dot kind-${kind}`}
          ref={(element) => {
            dots.current[i] = element;
          }}
        />
      ))}
    </EdgeLabelRenderer>
  );
}

// Drawn without the library's wide hit path: edges take no clicks.
export const StreamEdge = memo(function StreamEdge(props: EdgeProps<Edge<StreamEdgeData, "stream">>) {
  const { sourceX, sourceY, targetX, targetY, sourcePosition, targetPosition, data } = props;
  const kind = data?.kind ?? "own";
  const state = data?.state ?? "idle";
  const shape = useRef<SVGPathElement>(null);
  const [path] =
    kind === "own"
      ? getSmoothStepPath({ sourceX, sourceY, targetX, targetY, sourcePosition, targetPosition, borderRadius: 10, offset: 20 })
      : getBezierPath({ sourceX, sourceY, targetX, targetY, sourcePosition, targetPosition });
  const moving = state === "active" && kind !== "own";
  return (
    <g className={`stream-edge kind-${kind} state-${state}`}>
      {moving && <path className="stream-edge-glow" d={path} fill="none" />}
      <path className="stream-edge-path" d={path} fill="none" ref={shape} />
      {moving && <MovingDots kind={kind} path={path} shape={shape} />}
    </g>
  );
});

export const EDGE_TYPES = { stream: StreamEdge };
