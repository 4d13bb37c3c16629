import { Handle, Position, type Node, type NodeProps } from "@xyflow/react";
import { memo, useLayoutEffect, useRef, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import { encodeCanvasId, RECEIVER_HANDLE_PREFIX, SENDER_HANDLE_PREFIX } from "../../canvas/canvasIds";
import type {
  CanvasState,
  DeviceNodeData,
  NodeAction,
  NodeActionKind,
  ReceiverNodeData,
  SelfNodeData,
  SenderNodeData,
} from "../../canvas/model";
import { isLinkPending } from "../../canvas/model";
import { pulseOpacity, runMotion } from "../../canvas/motion";
import { formatPairingCode } from "../../format";
import { useReducedMotion } from "../../hooks/useReducedMotion";
import { NOTICE_ACTION_LABELS, type RemoteNotice, type SetupNotice } from "../../input/notices";
import { AlertIcon } from "../icons";
import { useCanvasActions, type NodeTarget } from "./actions";
import {
  DotsIcon,
  DownArrowIcon,
  GearIcon,
  HandheldIcon,
  KeyboardIcon,
  MonitorIcon,
  PlayIcon,
  PointerIcon,
  ReturnIcon,
  StopIcon,
  UpArrowIcon,
} from "./icons";
import { VolumeSlider, type VolumeSliderProps } from "./VolumeSlider";

// How often a status dot pulses, by its node's state.
const PULSE_PERIOD_MS: Partial<Record<CanvasState, number>> = { active: 2000, connecting: 1000 };

// The dot of a status badge; an active or connecting one pulses on the canvas's motion clock,
// unless reduced motion is asked for.
function StatusDot({ state }: { state: CanvasState }) {
  const dot = useRef<HTMLSpanElement>(null);
  const still = useReducedMotion();
  const period = PULSE_PERIOD_MS[state];
  useLayoutEffect(() => {
    const element = dot.current;
    if (!element || still || period === undefined) return;
    let shown = "";
    const stop = runMotion((time) => {
      const opacity = pulseOpacity(time, period).toFixed(2);
      if (opacity === shown) return;
      shown = opacity;
      element.style.opacity = opacity;
    }, "pulse");
    return () => {
      stop();
      element.style.removeProperty("opacity");
    };
  }, [period, still]);
  return <span className="status-dot" ref={dot} />;
}

// A press on a control inside a node acts on that control alone: no dialog, no drag, no pan.
const CONTROL = "nodrag nopan";
const stop = (event: MouseEvent) => event.stopPropagation();

function ActionIcon({ kind }: { kind: NodeActionKind }) {
  switch (kind) {
    case "start":
      return <PlayIcon size={14} />;
    case "stop":
      return <StopIcon size={14} />;
    case "set-target":
      return <GearIcon size={14} />;
    case "connect":
    case "control":
      return <PointerIcon size={14} />;
    default:
      return <ReturnIcon size={14} />;
  }
}

interface FrameProps {
  type: "self" | "sender" | "receiver" | "device";
  target: NodeTarget;
  state: CanvasState;
  needsSetup: boolean;
  icon: ReactNode;
  title: string;
  sub: string;
  status: string;
  action: NodeAction | null;
  loading?: boolean;
  children?: ReactNode;
}

function NodeFrame({ type, target, state, needsSetup, icon, title, sub, status, action, loading = false, children }: FrameProps) {
  const actions = useCanvasActions();
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Enter" && event.target === event.currentTarget) {
      event.preventDefault();
      actions.openMenu(target);
    }
  };
  const classes = ["canvas-node", `kind-${type}`, `state-${state}`];
  if (needsSetup) classes.push("needs-setup");
  const badge = ["status-badge"];
  if (state !== "idle") badge.push(state);
  return (
    <div
      className={classes.join(" ")}
      title="Open settings"
      aria-label={`${title}: ${status}. Opens settings.`}
      role="group"
      tabIndex={0}
      onKeyDown={onKeyDown}
    >
      <div className="canvas-node-head">
        <div className="canvas-node-icon">{icon}</div>
        <div className="canvas-node-title">
          <div className="canvas-node-label">{title}</div>
          {sub !== "" && (
            <div className="canvas-node-sub" title={sub}>
              {sub}
            </div>
          )}
        </div>
        {type !== "self" && (
          <button
            type="button"
            className={`canvas-node-menu ${CONTROL}`}
            title={`Configure ${title}`}
            aria-label={`Configure ${title}`}
            onClick={(event) => {
              event.stopPropagation();
              actions.openMenu(target);
            }}
          >
            <DotsIcon size={16} />
          </button>
        )}
      </div>
      <div className="canvas-node-status">
        <span className={badge.join(" ")}>
          <StatusDot state={state} />
          {status}
        </span>
        {action && (
          <button
            type="button"
            className={`canvas-node-action action-${action.kind} ${CONTROL}`}
            title={action.hint}
            aria-label={action.hint}
            disabled={loading}
            onClick={(event) => {
              event.stopPropagation();
              actions.act(action.kind, target);
            }}
          >
            <ActionIcon kind={action.kind} />
            {action.label}
          </button>
        )}
      </div>
      {children}
      {loading && (
        <div className="canvas-node-loading">
          <span className="spinner" />
        </div>
      )}
    </div>
  );
}

function selfAlertTitle(notice: SetupNotice): string {
  if (!notice.blocking) return "Recommended";
  return notice.role === "target" ? "Can't be controlled yet" : "Can't control other devices yet";
}

function NodeAlert({ blocking, title, children }: { blocking: boolean; title: ReactNode; children?: ReactNode }) {
  return (
    <div className={blocking ? "canvas-node-alert blocking" : "canvas-node-alert"} role="status">
      <AlertIcon size={15} />
      <div className="canvas-node-alert-body">
        <strong>{title}</strong>
        {children}
      </div>
    </div>
  );
}

function SelfAlert({ setup }: { setup: readonly SetupNotice[] }) {
  const actions = useCanvasActions();
  const first = setup[0];
  if (!first) return null;
  const more = setup.length - 1;
  return (
    <NodeAlert blocking={first.blocking} title={selfAlertTitle(first)}>
      <div>{first.message}</div>
      {first.action && (
        <button
          type="button"
          className={`canvas-node-alert-btn ${CONTROL}`}
          onClick={(event) => {
            event.stopPropagation();
            actions.fixSetup(first.action!);
          }}
        >
          {NOTICE_ACTION_LABELS[first.action]}
        </button>
      )}
      {more > 0 && (
        <div className="canvas-node-alert-more">
          {more === 1 ? "1 more step" : `${more} more steps`} in this device's settings
        </div>
      )}
    </NodeAlert>
  );
}

function NodeVolume(props: VolumeSliderProps) {
  return (
    <div className={`canvas-node-controls ${CONTROL}`} onClick={stop}>
      <VolumeSlider {...props} />
    </div>
  );
}

const SELF_TARGET: NodeTarget = { kind: "self" };

export const SelfNodeView = memo(function SelfNodeView({ data }: NodeProps<Node<SelfNodeData, "self">>) {
  const device = data.device;
  return (
    <NodeFrame
      type="self"
      target={SELF_TARGET}
      state={data.active ? "active" : "idle"}
      needsSetup={data.setup[0]?.blocking ?? false}
      icon={<MonitorIcon size={17} />}
      title={device?.hostname || "This device"}
      sub={device ? `This device · ${device.ip}` : "This device"}
      status={data.status}
      action={data.action}
    >
      <SelfAlert setup={data.setup} />
      <Handle type="source" position={Position.Left} id="own" className="canvas-handle hidden" isConnectable={false} />
      <Handle type="source" position={Position.Right} id={encodeCanvasId("ctl-out")} className="canvas-handle hidden" isConnectable={false} />
      <Handle type="target" position={Position.Right} id={encodeCanvasId("ctl-in")} className="canvas-handle hidden" isConnectable={false} />
    </NodeFrame>
  );
});

export const SenderNodeView = memo(function SenderNodeView({ data }: NodeProps<Node<SenderNodeData, "sender">>) {
  const actions = useCanvasActions();
  const { sender } = data;
  const title = sender.label || "Sender";
  const canDrag = !sender.running;
  return (
    <NodeFrame
      type="sender"
      target={{ kind: "sender", id: sender.id }}
      state={data.state}
      needsSetup={false}
      icon={<UpArrowIcon size={17} />}
      title={title}
      sub={data.detail}
      status={data.status}
      action={data.action}
      loading={data.loading}
    >
      <NodeVolume
        label={title}
        value={sender.volume ?? 1}
        onPreview={(volume) => actions.previewSenderVolume(sender.id, volume)}
        onCommit={(volume) => actions.commitSenderVolume(sender.id, volume)}
      />
      <Handle type="target" position={Position.Left} id="own" className="canvas-handle hidden" isConnectable={false} />
      <Handle
        type="source"
        position={Position.Right}
        id="out"
        className="canvas-handle send"
        title="Drag onto a receiver to send there"
        isConnectable={canDrag}
        isConnectableStart={canDrag}
        isConnectableEnd={false}
      />
    </NodeFrame>
  );
});

export const ReceiverNodeView = memo(function ReceiverNodeView({ data }: NodeProps<Node<ReceiverNodeData, "receiver">>) {
  const actions = useCanvasActions();
  const { receiver } = data;
  const title = receiver.label || "Receiver";
  return (
    <NodeFrame
      type="receiver"
      target={{ kind: "receiver", id: receiver.id }}
      state={receiver.running ? "active" : "idle"}
      needsSetup={false}
      icon={<DownArrowIcon size={17} />}
      title={title}
      sub={data.detail}
      status={data.status}
      action={data.action}
      loading={data.loading}
    >
      <NodeVolume
        label={title}
        value={receiver.volume}
        onPreview={(volume) => actions.previewReceiverVolume(receiver.id, volume)}
        onCommit={(volume) => actions.commitReceiverVolume(receiver.id, volume)}
      />
      <Handle type="target" position={Position.Left} id="own" className="canvas-handle hidden" isConnectable={false} />
      <Handle type="target" position={Position.Right} id="in" className="canvas-handle receive" isConnectable={false} />
    </NodeFrame>
  );
});

function PairingWidgets({ data }: { data: DeviceNodeData }) {
  const actions = useCanvasActions();
  const { link, device } = data.remote;
  if (!link || link.pairing_code === null) return null;
  const code = formatPairingCode(link.pairing_code);
  if (link.needs_confirmation) {
    const answer = (matches: boolean) => (event: MouseEvent) => {
      event.stopPropagation();
      actions.confirmTarget(link.id, link.pairing_code!, matches);
    };
    return (
      <NodeAlert blocking title={`Does ${device.hostname} show ${code}?`}>
        <div>Nothing is shared with it until you check.</div>
        <div className="canvas-node-alert-actions">
          <button type="button" className={`canvas-node-alert-btn ${CONTROL}`} onClick={answer(true)}>
            Same code
          </button>
          <button type="button" className={`canvas-node-alert-btn quiet ${CONTROL}`} onClick={answer(false)}>
            Different
          </button>
        </div>
      </NodeAlert>
    );
  }
  if (link.state === "awaiting_approval") {
    return (
      <div className="canvas-node-note">
        Confirm code <strong>{code}</strong> on {device.hostname}
      </div>
    );
  }
  return null;
}

function DeviceRows({ data }: { data: DeviceNodeData }) {
  const { receiverRows, senderRows } = data.remote;
  if (receiverRows.length === 0 && senderRows.length === 0) {
    return <div className="canvas-node-empty">No receivers listening</div>;
  }
  return (
    <div className="device-rows">
      {receiverRows.map((row) => (
        <div
          key={row.id}
          className={`device-row receiver use-${row.use ?? "none"}${row.listening ? "" : " offline"}`}
          title={row.listening ? undefined : "Not listening right now"}
        >
          <Handle
            type="target"
            position={Position.Left}
            id={encodeCanvasId(RECEIVER_HANDLE_PREFIX + row.id)}
            className="canvas-handle send"
            isConnectable={row.listening}
            isConnectableStart={false}
            isConnectableEnd={row.listening}
          />
          <DownArrowIcon size={13} />
          <span className="device-row-label">{row.label}</span>
        </div>
      ))}
      {senderRows.map((row) => (
        <div key={row.key} className="device-row sender use-active">
          <Handle
            type="source"
            position={Position.Left}
            id={encodeCanvasId(SENDER_HANDLE_PREFIX + row.key)}
            className="canvas-handle receive"
            isConnectable={false}
          />
          <UpArrowIcon size={13} />
          <span className="device-row-label">{row.label}</span>
          <span className="device-row-to">→ {row.to.join(", ")}</span>
        </div>
      ))}
    </div>
  );
}

function deviceState(data: DeviceNodeData): CanvasState {
  const { remote } = data;
  if (remote.controlling || remote.host?.controlling) return "active";
  return isLinkPending(remote.link) ? "connecting" : "idle";
}

function DeviceNeed({ need }: { need: RemoteNotice | undefined }) {
  if (!need) return null;
  return (
    <NodeAlert blocking={need.blocking} title={need.blocking ? "Can't be controlled yet" : "Recommended"}>
      <div>{need.message}</div>
    </NodeAlert>
  );
}

export const DeviceNodeView = memo(function DeviceNodeView({ data }: NodeProps<Node<DeviceNodeData, "device">>) {
  const { remote } = data;
  return (
    <NodeFrame
      type="device"
      target={{ kind: "device", id: remote.nodeId }}
      state={deviceState(data)}
      needsSetup={data.needs[0]?.blocking ?? false}
      icon={remote.device.input ? <KeyboardIcon size={17} /> : <HandheldIcon size={17} />}
      title={remote.device.hostname}
      sub={remote.device.ip}
      status={data.status}
      action={data.action}
    >
      <Handle type="target" position={Position.Left} id={encodeCanvasId("ctl-in")} className="canvas-handle hidden head" isConnectable={false} />
      <Handle type="source" position={Position.Left} id={encodeCanvasId("ctl-out")} className="canvas-handle hidden head" isConnectable={false} />
      <PairingWidgets data={data} />
      <DeviceNeed need={data.needs[0]} />
      <DeviceRows data={data} />
    </NodeFrame>
  );
});

export const NODE_TYPES = {
  self: SelfNodeView,
  sender: SenderNodeView,
  receiver: ReceiverNodeView,
  device: DeviceNodeView,
};
