import { EdgeLabelRenderer, getBezierPath, getSmoothStepPath, type Edge, type EdgeProps } from "@xyflow/react";
import { memo, useLayoutEffect, useRef, useSyncExternalStore, type RefObject } from "react";
import type { CanvasState, EdgeKind } from "../../canvas/model";
import { resumeOnTicks, stepsEasing } from "../../canvas/motion";

export type StreamEdgeData = { kind: EdgeKind; state: CanvasState };

const DOT_PERIOD_MS = 1800;
const DOTS = 3;
const DOT_SAMPLES = 48;

const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";
const reducedMotion = {
  subscribe(changed: () => void) {
    if (typeof window.matchMedia !== "function") return () => {};
    const query = window.matchMedia(REDUCED_MOTION);
    query.addEventListener?.("change", changed);
    return () => query.removeEventListener?.("change", changed);
  },
  now: () => typeof window.matchMedia === "function" && window.matchMedia(REDUCED_MOTION).matches,
};

// The moving dots of an active edge. They are page elements above the edges, moved by transform
// animations along points of the path, so the browser runs them without repainting the edges.
// They step on the canvas's motion clock; with reduced motion they are hidden and not run at all.
function MovingDots({ kind, path, shape }: { kind: EdgeKind; path: string; shape: RefObject<SVGPathElement | null> }) {
  const dots = useRef<(HTMLDivElement | null)[]>([]);
  const still = useSyncExternalStore(reducedMotion.subscribe, reducedMotion.now);
  useLayoutEffect(() => {
    const line = shape.current;
    if (still || !line || typeof line.getTotalLength !== "function") return;
    const length = line.getTotalLength();
    const frames: Keyframe[] = [];
    for (let i = 0; i <= DOT_SAMPLES; i++) {
      const point = line.getPointAtLength((length * i) / DOT_SAMPLES);
      frames.push({ transform: `translate(${point.x}px, ${point.y}px)` });
    }
    const timing = { duration: DOT_PERIOD_MS, iterations: Infinity, easing: stepsEasing(DOT_PERIOD_MS) };
    const running = dots.current.map((dot, i) => dot?.animate?.(frames, { ...timing, delay: -(i * DOT_PERIOD_MS) / DOTS }));
    running.forEach((animation) => animation && resumeOnTicks(animation));
    return () => running.forEach((animation) => animation?.cancel());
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
