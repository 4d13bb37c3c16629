import { createContext, useContext } from "react";
import type { NodeActionKind } from "../../canvas/model";
import type { NoticeAction } from "../../input/notices";

// The dialog a node opens: this device's, or the one of a stream or device node by its plain id.
export type NodeTarget = { kind: "self" } | { kind: "sender" | "receiver" | "device"; id: string };

// One object for the life of the canvas: the node components never re-render for its sake. Each
// call reaches the latest handlers and lists.
export interface CanvasActions {
  openMenu(target: NodeTarget): void;
  act(kind: NodeActionKind, target: NodeTarget): void;
  previewSenderVolume(id: string, volume: number): void;
  previewReceiverVolume(id: string, volume: number): void;
  commitSenderVolume(id: string, volume: number): void;
  commitReceiverVolume(id: string, volume: number): void;
  confirmTarget(targetId: string, code: number, matches: boolean): void;
  fixSetup(action: NoticeAction): void;
}

export const CanvasActionsContext = createContext<CanvasActions | null>(null);

export function useCanvasActions(): CanvasActions {
  const actions = useContext(CanvasActionsContext);
  if (!actions) throw new Error("useCanvasActions outside DeviceCanvas");
  return actions;
}
