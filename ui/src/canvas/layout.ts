import { decodeCanvasId, isDeviceNodeId } from "./canvasIds";
import type { CanvasPosition } from "./records";

// Canvas units: pixels at zoom 1, x to the right, y downward; a position is a node's top-left corner.
export const NODE_WIDTH = 248;
export const STREAM_COLUMN_X = 0;
export const DEVICE_COLUMN_X = NODE_WIDTH + 170;
export const STREAM_NODE_HEIGHT = 154;
export const STREAM_PITCH = STREAM_NODE_HEIGHT + 28;
export const SENDER_RECEIVER_GAP = 36;
export const SELF_NODE_HEIGHT = 116;
export const SELF_NOTICE_EXTRA = 130;
export const SELF_STREAM_GAP = 44;
export const DEVICE_NODE_HEIGHT = 116;
export const DEVICE_ROW_HEIGHT = 34;
export const DEVICE_GAP = 40;
export const FREE_SPOT_MARGIN = 24;
const FREE_SPOT_TRIES = 100;

export interface Size {
  width: number;
  height: number;
}

export interface Rect extends CanvasPosition, Size {}

export function selfNodeHeight(hasSetupNotice: boolean): number {
  return SELF_NODE_HEIGHT + (hasSetupNotice ? SELF_NOTICE_EXTRA : 0);
}

export function deviceNodeHeight(rows: number): number {
  return DEVICE_NODE_HEIGHT + DEVICE_ROW_HEIGHT * Math.max(1, rows);
}

export interface LayoutInput {
  senderIds: readonly string[];
  receiverIds: readonly string[];
  deviceIds: readonly string[];
  deviceRowCounts: readonly number[];
  hasSetupNotice: boolean;
}

// Default positions by plain node id.
export function defaultLayout(input: LayoutInput): Map<string, CanvasPosition> {
  const positions = new Map<string, CanvasPosition>();
  let y = 0;
  let last: number | null = null;
  input.senderIds.forEach((id, i) => {
    y = i * STREAM_PITCH;
    positions.set(id, { x: STREAM_COLUMN_X, y });
    last = y;
  });
  const receiverStart = input.senderIds.length * STREAM_PITCH + (input.senderIds.length > 0 ? SENDER_RECEIVER_GAP : 0);
  input.receiverIds.forEach((id, i) => {
    y = receiverStart + i * STREAM_PITCH;
    positions.set(id, { x: STREAM_COLUMN_X, y });
    last = y;
  });
  const streamBottom = last === null ? STREAM_NODE_HEIGHT : last + STREAM_NODE_HEIGHT;
  const selfTop = -(selfNodeHeight(input.hasSetupNotice) + SELF_STREAM_GAP);
  positions.set("self", { x: STREAM_COLUMN_X, y: selfTop });

  const heights = input.deviceIds.map((_, i) => deviceNodeHeight(input.deviceRowCounts[i] ?? 0));
  const total = heights.reduce((sum, h) => sum + h, 0) + DEVICE_GAP * Math.max(0, heights.length - 1);
  let deviceY = (selfTop + streamBottom) / 2 - total / 2;
  input.deviceIds.forEach((id, i) => {
    positions.set(id, { x: DEVICE_COLUMN_X, y: deviceY });
    deviceY += heights[i] + DEVICE_GAP;
  });
  return positions;
}

// A saved position, looked up as an own entry only: the layout comes from the settings file and
// its keys from the LAN, so "constructor" or "__proto__" must not find Object's own members.
export function savedPosition(layout: Readonly<Record<string, CanvasPosition>>, key: string): CanvasPosition | null {
  if (!Object.prototype.hasOwnProperty.call(layout, key)) return null;
  const entry = layout[key] as unknown;
  if (typeof entry !== "object" || entry === null) return null;
  const { x, y } = entry as Partial<CanvasPosition>;
  return typeof x === "number" && typeof y === "number" ? { x, y } : null;
}

interface SizedNode {
  type: string;
  data: unknown;
}

// The size of a node until the canvas has measured it.
export function estimatedNodeSize(node: SizedNode): Size {
  if (node.type === "self") {
    const setup = (node.data as { setup?: readonly unknown[] }).setup ?? [];
    return { width: NODE_WIDTH, height: selfNodeHeight(setup.length > 0) };
  }
  if (node.type === "device") {
    const remote = (node.data as { remote?: { receiverRows: readonly unknown[]; senderRows: readonly unknown[] } }).remote;
    return { width: NODE_WIDTH, height: deviceNodeHeight((remote?.receiverRows.length ?? 0) + (remote?.senderRows.length ?? 0)) };
  }
  return { width: NODE_WIDTH, height: STREAM_NODE_HEIGHT };
}

function collides(a: Rect, b: Rect): boolean {
  const gapX = Math.max(b.x - (a.x + a.width), a.x - (b.x + b.width));
  const gapY = Math.max(b.y - (a.y + a.height), a.y - (b.y + b.height));
  return gapX < FREE_SPOT_MARGIN && gapY < FREE_SPOT_MARGIN;
}

// Moves a node straight down until it keeps the margin from every occupied rectangle (at most 100
// moves; the last position is used even if it still collides).
export function findFreeSpot(node: Rect, occupied: readonly Rect[]): CanvasPosition {
  let y = node.y;
  for (let i = 0; i < FREE_SPOT_TRIES; i++) {
    const hit = occupied.find((rect) => collides({ ...node, y }, rect));
    if (!hit) break;
    y = hit.y + hit.height + FREE_SPOT_MARGIN;
  }
  return { x: node.x, y };
}

// A node as the canvas holds it once placed.
export interface PlacedNode {
  id: string;
  type: string;
  position: CanvasPosition;
  data: unknown;
  measured?: { width?: number; height?: number };
  dragging?: boolean;
}

function sizeOf(node: PlacedNode): Size {
  const estimate = estimatedNodeSize(node);
  return { width: node.measured?.width ?? estimate.width, height: node.measured?.height ?? estimate.height };
}

export interface MergeOptions {
  layout: Readonly<Record<string, CanvasPosition>>;
  // Set for the first merge after "Re-arrange": every node goes back to its default position.
  rearranged: boolean;
}

// Merges a new model into the placed nodes: placed nodes keep their place (the self node follows its
// default until the user has placed it), new nodes take their saved position or the nearest free
// spot below their default one, and nodes gone from the model leave.
export function mergePlacedNodes<M extends PlacedNode>(
  placed: readonly PlacedNode[],
  model: readonly M[],
  { layout, rearranged }: MergeOptions,
): M[] {
  if (rearranged) return [...model];
  const byId = new Map(placed.map((node) => [node.id, node]));
  const hasSaved = (node: M) => {
    const key = decodeCanvasId(node.id);
    return key !== null && savedPosition(layout, key) !== null;
  };
  const occupied: Rect[] = [];
  for (const node of model) {
    const current = byId.get(node.id);
    if (current) occupied.push({ ...current.position, ...sizeOf(current) });
    else if (hasSaved(node)) occupied.push({ ...node.position, ...estimatedNodeSize(node) });
  }
  return model.map((node) => {
    const current = byId.get(node.id);
    if (current) {
      const followsDefault = node.type === "self" && !hasSaved(node) && !current.dragging;
      return { ...current, ...node, position: followsDefault ? node.position : current.position } as M;
    }
    if (hasSaved(node)) return node;
    const size = estimatedNodeSize(node);
    const position = findFreeSpot({ ...node.position, ...size }, occupied);
    occupied.push({ ...position, ...size });
    return { ...node, position };
  });
}

// The layout to save after a drag: saved entries of nodes still in the model and of every device
// (offline devices keep their place), then the dragged nodes rounded to whole units. Built from
// entries, so any key becomes an own entry of the plain object.
export function layoutAfterDrag(
  saved: Readonly<Record<string, CanvasPosition>>,
  modelNodes: readonly { id: string }[],
  dragged: readonly { id: string; position: CanvasPosition }[],
): Record<string, CanvasPosition> {
  const inModel = new Set(modelNodes.map((node) => decodeCanvasId(node.id)));
  const next = new Map<string, CanvasPosition>();
  for (const key of Object.keys(saved)) {
    const position = savedPosition(saved, key);
    if (position && (inModel.has(key) || isDeviceNodeId(key))) next.set(key, position);
  }
  for (const node of dragged) {
    const key = decodeCanvasId(node.id);
    if (key !== null) next.set(key, { x: Math.round(node.position.x), y: Math.round(node.position.y) });
  }
  return Object.fromEntries(next);
}
