import { getBezierPath, getSmoothStepPath, type Edge, type EdgeProps } from "@xyflow/react";
import { memo } from "react";
import type { CanvasState, EdgeKind } from "../../canvas/model";

export type StreamEdgeData = { kind: EdgeKind; state: CanvasState };

const DOT_PERIOD_S = 1.8;
const DOTS = 3;

// Drawn without the library's wide hit path: edges take no clicks.
export const StreamEdge = memo(function StreamEdge(props: EdgeProps<Edge<StreamEdgeData, "stream">>) {
  const { sourceX, sourceY, targetX, targetY, sourcePosition, targetPosition, data } = props;
  const kind = data?.kind ?? "own";
  const state = data?.state ?? "idle";
  const [path] =
    kind === "own"
      ? getSmoothStepPath({ sourceX, sourceY, targetX, targetY, sourcePosition, targetPosition, borderRadius: 10, offset: 20 })
      : getBezierPath({ sourceX, sourceY, targetX, targetY, sourcePosition, targetPosition });
  return (
    <g className={`stream-edge kind-${kind} state-${state}`}>
      <path className="stream-edge-path" d={path} fill="none" />
      {state === "active" &&
        kind !== "own" &&
        Array.from({ length: DOTS }, (_, i) => (
          <circle key={i} className="stream-edge-dot" r={3.5}>
            <animateMotion
              dur={`${DOT_PERIOD_S}s`}
              begin={`${(-i * DOT_PERIOD_S) / DOTS}s`}
              repeatCount="indefinite"
              path={path}
            />
          </circle>
        ))}
    </g>
  );
});

export const EDGE_TYPES = { stream: StreamEdge };
