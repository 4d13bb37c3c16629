import "@xyflow/react/dist/style.css";
import "../canvas.css";

import {
  Background,
  BackgroundVariant,
  ControlButton,
  Controls,
  Panel,
  ReactFlow,
  ReactFlowProvider,
  applyNodeChanges,
  getNodesBounds,
  getViewportForBounds,
  useNodesInitialized,
  useReactFlow,
  useStoreApi,
  type Connection,
  type Edge,
  type FitViewOptions,
  type Node,
  type NodeChange,
  type OnNodeDrag,
  type Viewport,
} from "@xyflow/react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type AnimationEvent } from "react";
import { decodeCanvasId, isDeviceNodeId, receiverIdFromHandle } from "../canvas/canvasIds";
import { layoutAfterDrag, mergePlacedNodes, type PlacedNode } from "../canvas/layout";
import { audioDeviceName, buildCanvasModel, type CanvasModel, type NodeActionKind } from "../canvas/model";
import { holdMotion, paceAnimations, resumeOnTicks } from "../canvas/motion";
import { newInputTarget, setupNotices } from "../input/notices";
import { resolveDestination, toReceiverConfig, toSenderConfig } from "../streams/config";
import type {
  AudioDevice,
  CanvasPosition,
  InputSettings,
  InputStatus,
  NetworkDevice,
  PlatformInfo,
  ReceiverConfig,
  ReceiverStatus,
  SenderConfig,
  SenderStatus,
} from "../types";
import { CanvasActionsContext, type CanvasActions, type NodeTarget } from "./canvas/actions";
import { AddMenu } from "./canvas/AddMenu";
import { DialogFocusFallback } from "./Dialog";
import { DialogHost } from "./dialogs/DialogHost";
import { GearIcon, LayoutIcon, WirelessIcon } from "./canvas/icons";
import { NODE_TYPES } from "./canvas/nodes";
import { EDGE_TYPES } from "./canvas/StreamEdge";

// What the root component hands to the canvas of this device, its streams and the devices found.
export interface DeviceCanvasProps {
  platform: PlatformInfo | null;
  thisDevice: NetworkDevice | null;
  networkDevices: NetworkDevice[];
  senders: SenderStatus[];
  receivers: ReceiverStatus[];
  loadingIds: Record<string, boolean>;
  inputDevices: AudioDevice[];
  outputDevices: AudioDevice[];
  input: InputStatus | null;
  inputBusy: boolean;
  startOnBoot: boolean;
  layout: Record<string, CanvasPosition>;
  onToggleSender(id: string, address?: string | null, destination?: string | null): Promise<void>;
  onToggleReceiver(id: string): Promise<void>;
  onAddSender(): Promise<SenderStatus | undefined>;
  onAddReceiver(): Promise<ReceiverStatus | undefined>;
  onRemoveSender(id: string): Promise<void>;
  onRemoveReceiver(id: string): Promise<void>;
  onUpdateSender(config: SenderConfig): Promise<void>;
  onUpdateReceiver(config: ReceiverConfig): Promise<void>;
  onPreviewSenderVolume(id: string, volume: number): Promise<void>;
  onPreviewReceiverVolume(id: string, volume: number): Promise<void>;
  onPatchInput(fields: Partial<InputSettings>): Promise<void>;
  onSetActive(target: string | null): Promise<void>;
  onReleaseControl(): Promise<void>;
  onForgetHost(fingerprint: string): Promise<void>;
  onConfirmTarget(target: string, code: number, matches: boolean): Promise<void>;
  onRetryInput(): Promise<void>;
  onOpenTrackpad(target: string | null): void;
  onOpenPrivacyPolicy(): void;
  onStartOnBootChange(on: boolean): Promise<void>;
  onLayoutChange(layout: Record<string, CanvasPosition>): void;
}

export const ZOOM_LIMITS = { min: 0.3, max: 1.75 };
const FIT_PADDING = 0.15;
const COARSE_ZOOM = 0.8;
const COARSE_LEFT = 16;
const COARSE_MARGIN = 80;
const REARRANGE_FIT_DELAY_MS = 50;
const REARRANGE_FIT_MS = 300;

// Space between the toolbar and the nodes below it after a fit.
const TOOLBAR_GAP = 12;
const PRO_OPTIONS = { hideAttribution: true };

type FlowNode = Node<Record<string, unknown>>;
type FitPadding = NonNullable<FitViewOptions["padding"]>;

// Whether every node lies inside the canvas, clear of the fit's padding at the top.
function allInView(nodes: FlowNode[], viewport: Viewport, width: number, height: number, padding: FitPadding): boolean {
  const top = typeof padding === "object" && typeof padding.top === "string" ? parseFloat(padding.top) : 0;
  const bounds = getNodesBounds(nodes);
  const left = bounds.x * viewport.zoom + viewport.x;
  const above = bounds.y * viewport.zoom + viewport.y;
  return (
    left >= 0 &&
    above >= top &&
    left + bounds.width * viewport.zoom <= width &&
    above + bounds.height * viewport.zoom <= height
  );
}

function hasOwn(table: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(table, key);
}

function sameJson(a: unknown, b: unknown): boolean {
  return a === b || JSON.stringify(a) === JSON.stringify(b);
}

// Keeps the previous objects where nothing changed, so an unchanged poll draws no node again and a
// change to one device draws only that node.
function shareUnchanged<T extends { id: string; data?: unknown }>(previous: readonly T[], next: readonly T[]): T[] {
  const byId = new Map(previous.map((item) => [item.id, item]));
  return next.map((item) => {
    const before = byId.get(item.id);
    if (!before) return item;
    if (sameJson(before, item)) return before;
    if (before.data !== undefined && sameJson(before.data, item.data)) return { ...item, data: before.data };
    return item;
  });
}

// The canvas area: this device, its streams and the devices found, with the dialogs they open.
export function DeviceCanvas(props: DeviceCanvasProps) {
  return (
    <ReactFlowProvider>
      <CanvasView {...props} />
    </ReactFlowProvider>
  );
}

function CanvasView(props: DeviceCanvasProps) {
  const { platform, thisDevice, networkDevices, senders, receivers, loadingIds, inputDevices, outputDevices, input, layout } =
    props;
  const flow = useReactFlow();
  const store = useStoreApi();

  const setup = useMemo(() => setupNotices(input, platform), [input, platform]);
  const canControl = platform?.input_host === true;
  const inputDeviceName = useCallback((id: string | null) => audioDeviceName(inputDevices, id), [inputDevices]);
  const outputDeviceName = useCallback((id: string | null) => audioDeviceName(outputDevices, id), [outputDevices]);

  const previousModel = useRef<CanvasModel>({ nodes: [], edges: [], remotes: [] });
  const model = useMemo(() => {
    const built = buildCanvasModel({
      thisDevice,
      senders,
      receivers,
      networkDevices,
      input,
      loadingIds,
      layout,
      canControl,
      setup,
      inputDeviceName,
      outputDeviceName,
    });
    const shared = {
      nodes: shareUnchanged(previousModel.current.nodes, built.nodes),
      edges: shareUnchanged(previousModel.current.edges, built.edges),
      remotes: built.remotes,
    };
    previousModel.current = shared;
    return shared;
  }, [thisDevice, senders, receivers, networkDevices, input, loadingIds, layout, canControl, setup, inputDeviceName, outputDeviceName]);

  // The handlers and lists of this render, read by the stable actions and canvas callbacks.
  const latest = useRef({ props, model });
  latest.current = { props, model };

  const [placed, setPlaced] = useState<FlowNode[]>([]);
  const rearranged = useRef(false);
  useLayoutEffect(() => {
    const replaceAll = rearranged.current;
    rearranged.current = false;
    setPlaced((before) => {
      const merged = mergePlacedNodes(before as unknown as PlacedNode[], model.nodes, { layout, rearranged: replaceAll }) as unknown as FlowNode[];
      return shareUnchanged(before, merged);
    });
  }, [model.nodes, layout]);

  const onNodesChange = useCallback((changes: NodeChange<FlowNode>[]) => {
    const kept = changes.filter((change) => change.type !== "remove" && change.type !== "add" && change.type !== "replace");
    if (kept.length > 0) setPlaced((before) => applyNodeChanges(kept, before));
  }, []);

  const onNodeDragStop: OnNodeDrag<FlowNode> = useCallback((_event, _node, dragged) => {
    const { props: now, model: current } = latest.current;
    now.onLayoutChange(layoutAfterDrag(now.layout, current.nodes, dragged));
  }, []);

  const [open, setOpen] = useState<NodeTarget | null>(null);

  const actions: CanvasActions = useMemo(() => {
    const senderById = (id: string) => latest.current.props.senders.find((s) => s.id === id);
    const receiverById = (id: string) => latest.current.props.receivers.find((r) => r.id === id);
    const loading = (id: string) => {
      const ids = latest.current.props.loadingIds;
      return hasOwn(ids, id) && ids[id] === true;
    };
    const act = (kind: NodeActionKind, target: NodeTarget) => {
      const now = latest.current.props;
      if (kind === "take-back") return void now.onReleaseControl();
      if (kind === "release") return void now.onSetActive(null);
      if (target.kind === "self") return;
      if (kind === "set-target") return setOpen({ kind: "sender", id: target.id });
      if (target.kind === "sender") {
        const sender = senderById(target.id);
        if (!sender || loading(sender.id)) return;
        if (sender.running) return void now.onToggleSender(sender.id);
        const found = resolveDestination(sender, now.networkDevices);
        if (found) return void now.onToggleSender(sender.id, found.address, found.destination);
        return setOpen({ kind: "sender", id: sender.id });
      }
      if (target.kind === "receiver") {
        const receiver = receiverById(target.id);
        if (!receiver || loading(receiver.id)) return;
        return void now.onToggleReceiver(receiver.id);
      }
      const remote = latest.current.model.remotes.find((r) => r.nodeId === target.id);
      if (!remote) return;
      if (kind === "control") {
        if (remote.target) void now.onSetActive(remote.target.id);
        return;
      }
      if (kind === "connect") {
        const settings = now.input?.settings;
        if (!settings) return;
        if (remote.target) return void now.onPatchInput({ host_enabled: true });
        const { hostname, ip, input: advert } = remote.device;
        const targets = [...settings.targets, newInputTarget(hostname, ip, advert?.fingerprint ?? null, settings.targets)];
        return void now.onPatchInput({ host_enabled: true, targets });
      }
    };
    return {
      openMenu: (target) => setOpen(target),
      act,
      previewSenderVolume: (id, volume) => void latest.current.props.onPreviewSenderVolume(id, volume),
      previewReceiverVolume: (id, volume) => void latest.current.props.onPreviewReceiverVolume(id, volume),
      commitSenderVolume: (id, volume) => {
        const sender = senderById(id);
        if (sender) void latest.current.props.onUpdateSender({ ...toSenderConfig(sender), volume });
      },
      commitReceiverVolume: (id, volume) => {
        const receiver = receiverById(id);
        if (receiver) void latest.current.props.onUpdateReceiver({ ...toReceiverConfig(receiver), volume });
      },
      confirmTarget: (targetId, code, matches) => void latest.current.props.onConfirmTarget(targetId, code, matches),
      fixSetup: (action) => {
        if (action === "retry") void latest.current.props.onRetryInput();
      },
    };
  }, []);

  const onNodeClick = useCallback((_event: unknown, node: FlowNode) => {
    const id = decodeCanvasId(node.id);
    if (id === null) return;
    if (node.type === "self") setOpen({ kind: "self" });
    else if (node.type === "sender" || node.type === "receiver" || node.type === "device") setOpen({ kind: node.type, id });
  }, []);

  // A drop: from a stopped, listed sender's "out" onto a listening receiver row of a device found
  // now. Ids come back encoded and are decoded before they are looked up.
  const dropOf = useCallback((connection: Connection | Edge) => {
    const { props: now, model: current } = latest.current;
    const senderId = decodeCanvasId(connection.source);
    const nodeId = decodeCanvasId(connection.target);
    const receiverId = receiverIdFromHandle(connection.targetHandle);
    if (senderId === null || nodeId === null || receiverId === null || connection.sourceHandle !== "out") return null;
    if (!isDeviceNodeId(nodeId)) return null;
    const sender = now.senders.find((s) => s.id === senderId);
    const remote = current.remotes.find((r) => r.nodeId === nodeId);
    if (!sender || sender.running || !remote) return null;
    if (!remote.receiverRows.some((row) => row.id === receiverId && row.listening)) return null;
    return { sender, device: remote.device, receiverId };
  }, []);

  const isValidConnection = useCallback((connection: Connection | Edge) => dropOf(connection) !== null, [dropOf]);

  const onConnect = useCallback(
    (connection: Connection) => {
      const drop = dropOf(connection);
      if (!drop) return;
      const { sender, device, receiverId } = drop;
      void latest.current.props.onUpdateSender({
        ...toSenderConfig(sender),
        use_manual_ip: false,
        target_ip: device.ip,
        target_hostname: device.hostname,
        target_endpoint_id: receiverId,
        target_endpoint_label: device.receivers.find((r) => r.id === receiverId)?.label ?? null,
      });
    },
    [dropOf],
  );

  // The padding of a fit: 0.15 on every side, the top widened where the toolbar floating over the
  // canvas's top-left corner would cover the nodes.
  const wrap = useRef<HTMLDivElement>(null);
  const fitPadding = useCallback((): FitPadding => {
    const area = wrap.current?.querySelector(".react-flow")?.getBoundingClientRect();
    const toolbar = wrap.current?.querySelector(".canvas-toolbar")?.getBoundingClientRect();
    if (!area || !toolbar || toolbar.height <= 0) return FIT_PADDING;
    const clear = Math.ceil(toolbar.bottom - area.top + TOOLBAR_GAP);
    const side = Math.floor((area.height - area.height / (1 + FIT_PADDING)) * 0.5);
    if (clear <= side) return FIT_PADDING;
    return { top: `${clear}px`, right: FIT_PADDING, bottom: FIT_PADDING, left: FIT_PADDING };
  }, []);

  // Fitting: the bounds of every placed node, with the coarse-pointer rule unless asked otherwise.
  const fitCanvas = useCallback(
    (duration?: number) => {
      const nodes = flow.getNodes();
      if (nodes.length === 0) return;
      const { width, height } = store.getState();
      const bounds = getNodesBounds(nodes);
      const padding = fitPadding();
      const fitZoom = getViewportForBounds(bounds, width, height, 0, 1, padding).zoom;
      const coarse = typeof window.matchMedia === "function" && window.matchMedia("(pointer: coarse)").matches;
      if (fitZoom >= COARSE_ZOOM || !coarse) {
        void flow.fitView({ padding, minZoom: ZOOM_LIMITS.min, maxZoom: 1, duration });
        return;
      }
      const zoom = COARSE_ZOOM;
      const x = COARSE_LEFT - bounds.x * zoom;
      const y =
        bounds.height * zoom + 2 * COARSE_MARGIN < height
          ? (height - bounds.height * zoom) / 2 - bounds.y * zoom
          : COARSE_MARGIN - bounds.y * zoom;
      void flow.setViewport({ x, y, zoom }, { duration });
    },
    [flow, store, fitPadding],
  );
  const fitButton = useCallback(() => {
    void flow.fitView({ padding: fitPadding(), maxZoom: 1 });
  }, [flow, fitPadding]);

  // The first fit, once per page load, as soon as every node is measured and the canvas is shown
  // with a size (a window started hidden has none until it is shown). Devices are found a moment
  // after the page starts, so until the user moves the view or a node, the view is fitted again
  // when nodes are added and one of them lies outside it.
  const measured = useNodesInitialized();
  const fitted = useRef(false);
  const userMoved = useRef(false);
  const fittedIds = useRef<ReadonlySet<string>>(new Set());
  const [shown, setShown] = useState(0);
  useEffect(() => {
    const again = () => setShown((n) => n + 1);
    document.addEventListener("visibilitychange", again);
    window.addEventListener("resize", again);
    return () => {
      document.removeEventListener("visibilitychange", again);
      window.removeEventListener("resize", again);
    };
  }, []);
  useEffect(() => {
    if (!measured || placed.length === 0 || document.visibilityState === "hidden") return;
    if (fitted.current && userMoved.current) return;
    const { width, height } = store.getState();
    if (width <= 0 || height <= 0) return;
    if (placed.some((node) => !node.measured?.width || !node.measured?.height)) return;
    const ids = new Set(placed.map((node) => node.id));
    if (fitted.current) {
      const added = placed.some((node) => !fittedIds.current.has(node.id));
      fittedIds.current = ids;
      if (!added || allInView(placed, flow.getViewport(), width, height, fitPadding())) return;
    }
    fitted.current = true;
    fittedIds.current = ids;
    fitCanvas();
  }, [measured, placed, shown, fitCanvas, fitPadding, flow, store]);
  // While the view moves, the page marks it, so that what only decorates the canvas can rest: the
  // moving dots and pulses hold still until the view stops, as the window redraws everything under
  // a moving view on every frame anyway.
  const resting = useRef<Animation[]>([]);
  const onMoveStart = useCallback((event: MouseEvent | TouchEvent | null) => {
    if (event) userMoved.current = true;
    const area = wrap.current;
    if (!area) return;
    area.classList.add("moving");
    holdMotion(true);
    if (typeof area.getAnimations !== "function") return;
    const running = area.getAnimations({ subtree: true }).filter((animation) => animation.playState === "running");
    running.forEach((animation) => animation.pause());
    resting.current.push(...running);
  }, []);
  useEffect(() => () => holdMotion(false), []);
  const onMoveEnd = useCallback(() => {
    wrap.current?.classList.remove("moving");
    holdMotion(false);
    const paused = resting.current;
    resting.current = [];
    paused.forEach((animation) => {
      if (animation.playState === "paused") resumeOnTicks(animation);
    });
  }, []);
  // A style animation that starts (a node turned active or connecting) joins the clock.
  const onAnimationStart = useCallback((event: AnimationEvent<HTMLDivElement>) => {
    if (event.target instanceof Element) paceAnimations(event.target);
  }, []);
  const onUserDrag = useCallback(() => {
    userMoved.current = true;
  }, []);

  const fitTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(fitTimer.current), []);
  const rearrange = () => {
    rearranged.current = true;
    props.onLayoutChange({});
    clearTimeout(fitTimer.current);
    fitTimer.current = setTimeout(() => fitCanvas(REARRANGE_FIT_MS), REARRANGE_FIT_DELAY_MS);
  };

  const addSender = () => {
    void props.onAddSender().then((sender) => {
      if (sender) setOpen({ kind: "sender", id: sender.id });
    });
  };
  const addReceiver = () => {
    void props.onAddReceiver().then((receiver) => {
      if (receiver) setOpen({ kind: "receiver", id: receiver.id });
    });
  };

  const addButton = useRef<HTMLButtonElement>(null);
  const focusAdd = useCallback(() => addButton.current, []);

  const count = networkDevices.length;

  return (
    <CanvasActionsContext.Provider value={actions}>
      <div className="canvas-wrap" ref={wrap} onAnimationStart={onAnimationStart}>
        <ReactFlow
          nodes={placed}
          edges={model.edges as unknown as Edge[]}
          nodeTypes={NODE_TYPES}
          edgeTypes={EDGE_TYPES}
          onNodesChange={onNodesChange}
          onNodeClick={onNodeClick}
          onNodeDragStart={onUserDrag}
          onNodeDragStop={onNodeDragStop}
          onConnectStart={onUserDrag}
          onMoveStart={onMoveStart}
          onMoveEnd={onMoveEnd}
          onConnect={onConnect}
          isValidConnection={isValidConnection}
          connectionRadius={36}
          colorMode="dark"
          deleteKeyCode={null}
          disableKeyboardA11y
          nodesFocusable={false}
          edgesFocusable={false}
          edgesReconnectable={false}
          minZoom={ZOOM_LIMITS.min}
          maxZoom={ZOOM_LIMITS.max}
          proOptions={PRO_OPTIONS}
        >
          <Background variant={BackgroundVariant.Dots} gap={24} size={1} />
          <Panel position="top-left" className="canvas-toolbar">
            <button
              type="button"
              className="canvas-tool primary"
              aria-label="Configure this device"
              onClick={() => setOpen({ kind: "self" })}
            >
              <GearIcon size={15} />
              This device
            </button>
            <AddMenu onAddSender={addSender} onAddReceiver={addReceiver} buttonRef={addButton} />
          </Panel>
          <Panel position="bottom-left" className="canvas-network">
            <WirelessIcon size={14} />
            <span>{count === 0 ? "Scanning for devices..." : `${count} device${count === 1 ? "" : "s"} online`}</span>
          </Panel>
          <Controls position="bottom-right" showInteractive={false} onFitView={fitButton}>
            <ControlButton onClick={rearrange} title="Re-arrange" aria-label="Re-arrange">
              <LayoutIcon size={14} />
            </ControlButton>
          </Controls>
        </ReactFlow>
      </div>
      <DialogFocusFallback.Provider value={focusAdd}>
        <DialogHost {...props} selection={open} remotes={model.remotes} onClose={() => setOpen(null)} />
      </DialogFocusFallback.Provider>
    </CanvasActionsContext.Provider>
  );
}
