import {
  DEVICE_NODE_PREFIX,
  RECEIVER_HANDLE_PREFIX,
  SENDER_HANDLE_PREFIX,
  encodeCanvasId,
} from "./canvasIds";
import { findTargetDevice, remoteSetupNotices, resolveDestination } from "./destination";
import { defaultLayout, savedPosition } from "./layout";
import type {
  CanvasPosition,
  ConnectedHost,
  InboundStream,
  InputStatus,
  InputTarget,
  NetworkDevice,
  ReceiverStatus,
  SenderStatus,
  SetupNotice,
  TargetStatus,
  TrustedHost,
} from "./records";

export type CanvasState = "idle" | "connecting" | "active";

const STATE_RANK: Record<CanvasState, number> = { idle: 0, connecting: 1, active: 2 };

export type NodeActionKind = "start" | "stop" | "set-target" | "connect" | "control" | "release" | "take-back";

export interface NodeAction {
  kind: NodeActionKind;
  label: string;
  hint: string;
}

export interface ReceiverRow {
  id: string;
  label: string;
  listening: boolean;
  use: CanvasState | null;
}

export interface SenderRow {
  key: string;
  label: string;
  to: string[];
}

export interface RemoteDevice {
  // The plain node id, which is also the device's key in the saved layout.
  nodeId: string;
  device: NetworkDevice;
  target: InputTarget | null;
  link: TargetStatus | null;
  controlling: boolean;
  host: ConnectedHost | null;
  trusted: TrustedHost | null;
  receiverRows: ReceiverRow[];
  senderRows: SenderRow[];
}

export type SelfNodeData = {
  device: NetworkDevice | null;
  status: string;
  active: boolean;
  setup: SetupNotice[];
  action: NodeAction | null;
};

export type SenderNodeData = {
  sender: SenderStatus;
  state: CanvasState;
  loading: boolean;
  status: string;
  detail: string;
  action: NodeAction;
};

export type ReceiverNodeData = {
  receiver: ReceiverStatus;
  loading: boolean;
  status: string;
  detail: string;
  action: NodeAction;
};

export type DeviceNodeData = {
  remote: RemoteDevice;
  status: string;
  needs: SetupNotice[];
  action: NodeAction | null;
};

// Node records in the shape the canvas library takes; its node data must be a plain record type,
// hence the type aliases above. `id` is the encoded id (`decodeCanvasId` gives back the plain one,
// the key of the saved layout).
interface NodeOf<T extends string, D> {
  id: string;
  type: T;
  position: CanvasPosition;
  data: D;
}

export type SelfNode = NodeOf<"self", SelfNodeData>;
export type SenderNode = NodeOf<"sender", SenderNodeData>;
export type ReceiverNode = NodeOf<"receiver", ReceiverNodeData>;
export type DeviceNode = NodeOf<"device", DeviceNodeData>;
export type CanvasNode = SelfNode | SenderNode | ReceiverNode | DeviceNode;

export type EdgeKind = "own" | "send" | "receive" | "control";

// Edge ids and handle ids are encoded like node ids.
export interface CanvasEdge {
  id: string;
  type: "stream";
  source: string;
  sourceHandle: string;
  target: string;
  targetHandle: string;
  data: { kind: EdgeKind; state: CanvasState };
  selectable: false;
  zIndex: number;
}

export interface CanvasModelInput {
  thisDevice: NetworkDevice | null;
  senders: readonly SenderStatus[];
  receivers: readonly ReceiverStatus[];
  networkDevices: readonly NetworkDevice[];
  input: InputStatus | null;
  loadingIds: Readonly<Record<string, boolean>> | ReadonlyMap<string, boolean>;
  layout: Readonly<Record<string, CanvasPosition>>;
  canControl: boolean;
  setup: readonly SetupNotice[];
  inputDeviceName(id: string | null): string;
  outputDeviceName(id: string | null): string;
}

export interface CanvasModel {
  nodes: CanvasNode[];
  edges: CanvasEdge[];
  remotes: RemoteDevice[];
}

export const SELF_NODE_ID = "self";

// Discovery keeps fingerprints heard from other devices in upper case while their owners write them
// in lower case, so both forms reach the page: compare them ignoring ASCII case only.
export function sameFingerprint(a: string | null | undefined, b: string | null | undefined): boolean {
  if (!a || !b || a.length !== b.length) return false;
  const lower = (text: string) => text.replace(/[A-Z]/g, (c) => c.toLowerCase());
  return lower(a) === lower(b);
}

export function senderCanvasState(sender: SenderStatus): CanvasState {
  if (sender.status === "connecting") return "connecting";
  if (sender.status === "streaming" || sender.running) return "active";
  return "idle";
}

export function streamKey(stream: InboundStream): string {
  return stream.sender_id ?? `ip:${stream.peer_ip}`;
}

export function linkStatusText(link: TargetStatus | null): string {
  switch (link?.state) {
    case "connected":
      return "Connected";
    case "awaiting_approval":
      return "Waiting for approval";
    case "confirm_code":
      return "Check the code";
    case "connecting":
      return "Connecting…";
    case "rejected":
      return "Declined pairing";
    case "key_mismatch":
      return "Identity changed";
    default:
      return link?.error ? "Can't connect" : "Offline";
  }
}

export function isLinkPending(link: TargetStatus | null): boolean {
  return link?.state === "connecting" || link?.state === "awaiting_approval" || link?.state === "confirm_code";
}

function isLoading(loadingIds: CanvasModelInput["loadingIds"], id: string): boolean {
  if (loadingIds instanceof Map) return loadingIds.get(id) === true;
  const table = loadingIds as Readonly<Record<string, boolean>>;
  return Object.prototype.hasOwnProperty.call(table, id) && table[id] === true;
}

// The device node ids, in device order: the short form unless another discovered device shares the
// lower-case host name.
export function deviceNodeIds(devices: readonly NetworkDevice[]): string[] {
  const counts = new Map<string, number>();
  for (const device of devices) {
    const name = device.hostname.toLowerCase();
    counts.set(name, (counts.get(name) ?? 0) + 1);
  }
  return devices.map((device) => {
    const name = device.hostname.toLowerCase();
    return (counts.get(name) ?? 0) > 1 ? `${DEVICE_NODE_PREFIX}${name}@${device.ip}` : `${DEVICE_NODE_PREFIX}${name}`;
  });
}

// A record found by fingerprint stands for the device. Without a fingerprint match, the fallback
// (address for targets, name for hosts) skips records whose fingerprint another discovered device
// advertises: they belong to that device even when the two share a name or an address. With
// `ownIdentityOnly`, a record whose fingerprint differs from the device's own advert is skipped too
// (a trusted or connected host of another key is another device of the same name); targets keep
// that fallback, so a device whose key changed still shows its target's "Identity changed".
function matchRecord<R extends { fingerprint: string | null }>(
  records: readonly R[],
  device: NetworkDevice,
  devices: readonly NetworkDevice[],
  ownIdentityOnly: boolean,
  fallback: (record: R) => boolean,
): R | null {
  const own = device.input?.fingerprint ?? "";
  if (own !== "") {
    const byFingerprint = records.find((record) => sameFingerprint(record.fingerprint, own));
    if (byFingerprint) return byFingerprint;
  }
  const claimedElsewhere = (fingerprint: string) =>
    devices.some((other) => other !== device && sameFingerprint(other.input?.fingerprint, fingerprint));
  return (
    records.find((record) => {
      const fingerprint = record.fingerprint ?? "";
      if (fingerprint !== "" && ownIdentityOnly && own !== "") return false;
      if (fingerprint !== "" && claimedElsewhere(fingerprint)) return false;
      return fallback(record);
    }) ?? null
  );
}

function buildRemote(
  device: NetworkDevice,
  nodeId: string,
  input: CanvasModelInput,
): RemoteDevice {
  const receiverRows: ReceiverRow[] = device.receivers.map((advert) => ({
    id: advert.id,
    label: advert.label || advert.id,
    listening: true,
    use: null,
  }));
  for (const sender of input.senders) {
    const endpoint = sender.target_endpoint_id ?? "";
    if (endpoint === "" || findTargetDevice(sender, [device]) !== device) continue;
    let row = receiverRows.find((r) => r.id === endpoint);
    if (!row) {
      row = { id: endpoint, label: sender.target_endpoint_label || endpoint, listening: false, use: null };
      receiverRows.push(row);
    }
    const state = senderCanvasState(sender);
    if (row.use === null || STATE_RANK[state] > STATE_RANK[row.use]) row.use = state;
  }

  const senderRows: SenderRow[] = [];
  for (const receiver of input.receivers) {
    const receiverLabel = receiver.label || "Receiver";
    for (const stream of receiver.inbound_streams) {
      if (stream.peer_ip !== device.ip) continue;
      const key = streamKey(stream);
      const row = senderRows.find((r) => r.key === key);
      if (row) row.to.push(receiverLabel);
      else senderRows.push({ key, label: stream.sender_label || "Unknown sender", to: [receiverLabel] });
    }
  }

  const status = input.input;
  const devices = input.networkDevices;
  const target = status
    ? matchRecord(status.settings.targets, device, devices, false, (t) => t.ip === device.ip)
    : null;
  const link = target ? (status?.controller.targets.find((t) => t.id === target.id) ?? null) : null;
  const hostname = device.hostname.toLowerCase();
  const byName = (record: { name: string }) => record.name.toLowerCase() === hostname;
  const host = status ? matchRecord(status.receiver.hosts, device, devices, true, byName) : null;
  const trusted = status ? matchRecord(status.settings.trusted_hosts, device, devices, true, byName) : null;
  return {
    nodeId,
    device,
    target,
    link,
    controlling: target !== null && status?.controller.active === target.id,
    host,
    trusted,
    receiverRows,
    senderRows,
  };
}

function senderStatusText(sender: SenderStatus, devices: readonly NetworkDevice[]): string {
  if (sender.status === "connecting") return "Connecting";
  if (sender.status === "streaming" || sender.running) return "Streaming";
  if (!sender.target_ip && !sender.target_hostname) return "No target";
  if (!findTargetDevice(sender, devices) && !sender.use_manual_ip) return "Target offline";
  return "Ready";
}

function receiverStatusText(receiver: ReceiverStatus): string {
  if (!receiver.running) return "Stopped";
  const n = receiver.inbound_sessions;
  if (n <= 0) return "Waiting for senders";
  const count = `${n} stream${n === 1 ? "" : "s"}`;
  return receiver.latency_ms > 0 ? `${count} · ${receiver.latency_ms} ms` : count;
}

function joinParts(parts: readonly string[]): string {
  return parts.filter((part) => part !== "").join("  ");
}

function senderDetail(sender: SenderStatus, input: CanvasModelInput): string {
  const found = findTargetDevice(sender, input.networkDevices);
  const destination = found?.hostname ?? sender.target_hostname ?? sender.target_ip ?? "";
  let target = "";
  if (destination !== "") {
    const announced = found?.receivers.find((r) => r.id === sender.target_endpoint_id)?.label ?? "";
    const receiverLabel = sender.target_endpoint_label || announced;
    target = receiverLabel ? `→ ${destination} · ${receiverLabel}` : `→ ${destination}`;
  }
  return joinParts([input.inputDeviceName(sender.input_device_id), target]);
}

function receiverDetail(receiver: ReceiverStatus, input: CanvasModelInput): string {
  const streams = receiver.inbound_streams.map((stream) => {
    const host = input.networkDevices.find((d) => d.ip === stream.peer_ip)?.hostname ?? stream.peer_ip;
    return `${host} · ${stream.sender_label || "Unknown sender"}`;
  });
  return joinParts([input.outputDeviceName(receiver.output_device_id), streams.length ? `← ${streams.join(", ")}` : ""]);
}

const TAKE_BACK: NodeAction = { kind: "take-back", label: "Take back", hint: "Take back your keyboard and mouse" };

function senderAction(sender: SenderStatus, devices: readonly NetworkDevice[]): NodeAction {
  if (sender.running) return { kind: "stop", label: "Stop", hint: "Stop sending" };
  if (resolveDestination(sender, devices)) return { kind: "start", label: "Start", hint: "Start sending" };
  return { kind: "set-target", label: "Set target", hint: "Choose where to send" };
}

function receiverAction(receiver: ReceiverStatus): NodeAction {
  if (receiver.running) return { kind: "stop", label: "Stop", hint: "Stop receiving" };
  return { kind: "start", label: "Listen", hint: "Start receiving" };
}

function deviceAction(remote: RemoteDevice, input: CanvasModelInput): NodeAction | null {
  if (remote.host?.controlling) return TAKE_BACK;
  if (!input.input || !input.canControl) return null;
  const name = remote.device.hostname;
  const connect: NodeAction = { kind: "connect", label: "Connect", hint: `Connect keyboard and mouse to ${name}` };
  if (remote.controlling) return { kind: "release", label: "Release", hint: `Stop controlling ${name}` };
  if (remote.target) {
    if (!input.input.settings.host_enabled) return connect;
    if (remote.link?.state === "connected") {
      return { kind: "control", label: "Control", hint: `Control ${name} with this keyboard and mouse` };
    }
    return null;
  }
  return remote.device.input ? connect : null;
}

function deviceStatusText(remote: RemoteDevice, needs: readonly SetupNotice[]): string {
  if (remote.controlling) return "Controlling";
  if (remote.host?.controlling) return "Controlling this device";
  if (needs.some((n) => n.blocking) && (!remote.target || remote.link?.state === "connected")) return "Needs setup";
  if (remote.target) return linkStatusText(remote.link);
  if (remote.host) return "Connected to this device";
  if (remote.device.input) return "Can be controlled";
  return "Online";
}

function edge(
  rawId: string,
  source: string,
  sourceHandle: string,
  target: string,
  targetHandle: string,
  kind: EdgeKind,
  state: CanvasState,
): CanvasEdge {
  return {
    id: encodeCanvasId(rawId),
    type: "stream",
    source: encodeCanvasId(source),
    sourceHandle: encodeCanvasId(sourceHandle),
    target: encodeCanvasId(target),
    targetHandle: encodeCanvasId(targetHandle),
    data: { kind, state },
    selectable: false,
    zIndex: state === "idle" ? 0 : 1,
  };
}

export function buildCanvasModel(input: CanvasModelInput): CanvasModel {
  const devices = input.networkDevices;
  const nodeIds = deviceNodeIds(devices);
  const remotes = devices.map((device, i) => buildRemote(device, nodeIds[i], input));
  const needsOf = remotes.map((remote) => (input.canControl ? remoteSetupNotices(remote.device) : []));
  const positions = defaultLayout({
    senderIds: input.senders.map((s) => s.id),
    receiverIds: input.receivers.map((r) => r.id),
    deviceIds: nodeIds,
    deviceRowCounts: remotes.map((r) => r.receiverRows.length + r.senderRows.length),
    hasSetupNotice: input.setup.length > 0,
  });
  const position = (key: string) => savedPosition(input.layout, key) ?? positions.get(key)!;

  // This device's own line.
  const hosts = input.input?.receiver.hosts ?? [];
  const controlled = remotes.find((r) => r.controlling);
  const controllerOnCanvas = remotes.find((r) => r.host?.controlling);
  const controllingHost = hosts.find((h) => h.controlling);
  const sending = input.senders.filter((s) => senderCanvasState(s) === "active").length;
  const listening = input.receivers.filter((r) => r.running).length;
  let selfStatus: string;
  if (controlled) selfStatus = `Controlling ${controlled.device.hostname}`;
  else if (controllingHost) selfStatus = `Controlled by ${controllerOnCanvas?.device.hostname ?? controllingHost.name}`;
  else {
    const parts = [sending > 0 ? `${sending} sending` : "", listening > 0 ? `${listening} listening` : ""];
    selfStatus = parts.filter(Boolean).join(" · ") || "Idle";
  }
  const selfNode: SelfNode = {
    id: encodeCanvasId(SELF_NODE_ID),
    type: "self",
    position: position(SELF_NODE_ID),
    data: {
      device: input.thisDevice,
      status: selfStatus,
      active: Boolean(controlled || controllingHost || sending > 0 || listening > 0),
      setup: [...input.setup],
      action: controllingHost && !controllerOnCanvas ? TAKE_BACK : null,
    },
  };

  const senderNodes: SenderNode[] = input.senders.map((sender) => ({
    id: encodeCanvasId(sender.id),
    type: "sender",
    position: position(sender.id),
    data: {
      sender,
      state: senderCanvasState(sender),
      loading: isLoading(input.loadingIds, sender.id),
      status: senderStatusText(sender, devices),
      detail: senderDetail(sender, input),
      action: senderAction(sender, devices),
    },
  }));

  const receiverNodes: ReceiverNode[] = input.receivers.map((receiver) => ({
    id: encodeCanvasId(receiver.id),
    type: "receiver",
    position: position(receiver.id),
    data: {
      receiver,
      loading: isLoading(input.loadingIds, receiver.id),
      status: receiverStatusText(receiver),
      detail: receiverDetail(receiver, input),
      action: receiverAction(receiver),
    },
  }));

  const deviceNodes: DeviceNode[] = remotes.map((remote, i) => ({
    id: encodeCanvasId(remote.nodeId),
    type: "device",
    position: position(remote.nodeId),
    data: {
      remote,
      status: deviceStatusText(remote, needsOf[i]),
      needs: needsOf[i],
      action: deviceAction(remote, input),
    },
  }));

  // Edges. An address shared by two devices leads to the later one.
  const remoteByIp = new Map<string, RemoteDevice>();
  for (const remote of remotes) remoteByIp.set(remote.device.ip, remote);
  const edges: CanvasEdge[] = [];
  const seen = new Set<string>();
  const add = (e: CanvasEdge) => {
    // Two streams with one key (two anonymous senders of one machine) would repeat an id.
    if (seen.has(e.id)) return;
    seen.add(e.id);
    edges.push(e);
  };
  for (const sender of input.senders) {
    add(edge(`own:${sender.id}`, SELF_NODE_ID, "own", sender.id, "own", "own", "idle"));
    const found = findTargetDevice(sender, devices);
    const remote = found ? remoteByIp.get(found.ip) : undefined;
    const endpoint = sender.target_endpoint_id ?? "";
    if (remote && endpoint !== "") {
      add(
        edge(`send:${sender.id}`, sender.id, "out", remote.nodeId, `${RECEIVER_HANDLE_PREFIX}${endpoint}`, "send", senderCanvasState(sender)),
      );
    }
  }
  for (const receiver of input.receivers) {
    add(edge(`own:${receiver.id}`, SELF_NODE_ID, "own", receiver.id, "own", "own", "idle"));
    for (const stream of receiver.inbound_streams) {
      const remote = remoteByIp.get(stream.peer_ip);
      if (!remote) continue;
      const key = streamKey(stream);
      add(
        edge(`recv:${receiver.id}:${remote.nodeId}:${key}`, remote.nodeId, `${SENDER_HANDLE_PREFIX}${key}`, receiver.id, "in", "receive", "active"),
      );
    }
  }
  for (const remote of remotes) {
    const id = `ctl:${remote.nodeId}`;
    if (remote.host?.controlling) {
      add(edge(id, remote.nodeId, "ctl-out", SELF_NODE_ID, "ctl-in", "control", "active"));
    } else if (remote.target) {
      let state: CanvasState | null = null;
      if (remote.controlling) state = "active";
      else if (remote.link?.state === "connected") state = "idle";
      else if (isLinkPending(remote.link)) state = "connecting";
      if (state) add(edge(id, SELF_NODE_ID, "ctl-out", remote.nodeId, "ctl-in", "control", state));
    }
  }

  return { nodes: [selfNode, ...senderNodes, ...receiverNodes, ...deviceNodes], edges, remotes };
}
