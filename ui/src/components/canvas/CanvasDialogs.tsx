import type { RemoteDevice } from "../../canvas/model";
import type { NetworkDevice, ReceiverStatus, SenderStatus } from "../../types";
import { Dialog } from "../Dialog";
import type { NodeTarget } from "./actions";

// The open dialog's subject, found in the latest lists; none while it is not listed, so a dialog
// whose subject went away is hidden and shows again when it comes back.
export type DialogSubject =
  | { kind: "self"; device: NetworkDevice | null }
  | { kind: "sender"; sender: SenderStatus }
  | { kind: "receiver"; receiver: ReceiverStatus }
  | { kind: "device"; remote: RemoteDevice };

export function dialogSubject(
  open: NodeTarget | null,
  lists: {
    thisDevice: NetworkDevice | null;
    senders: readonly SenderStatus[];
    receivers: readonly ReceiverStatus[];
    remotes: readonly RemoteDevice[];
  },
): DialogSubject | null {
  if (!open) return null;
  switch (open.kind) {
    case "self":
      return { kind: "self", device: lists.thisDevice };
    case "sender": {
      const sender = lists.senders.find((s) => s.id === open.id);
      return sender ? { kind: "sender", sender } : null;
    }
    case "receiver": {
      const receiver = lists.receivers.find((r) => r.id === open.id);
      return receiver ? { kind: "receiver", receiver } : null;
    }
    case "device": {
      const remote = lists.remotes.find((r) => r.nodeId === open.id);
      return remote ? { kind: "device", remote } : null;
    }
  }
}

function subjectTitle(subject: DialogSubject): string {
  switch (subject.kind) {
    case "self":
      return subject.device?.hostname || "This device";
    case "sender":
      return subject.sender.label || "Sender";
    case "receiver":
      return subject.receiver.label || "Receiver";
    case "device":
      return subject.remote.device.hostname;
  }
}

// Stands in for the sender, receiver, this-device and remote-device dialogs until they exist: each
// of them renders from `subject` and calls `onClose`.
export function CanvasDialogs({ subject, onClose }: { subject: DialogSubject | null; onClose(): void }) {
  if (!subject) return null;
  return (
    <Dialog open title={subjectTitle(subject)} onClose={onClose}>
      <div className={`canvas-dialog-placeholder kind-${subject.kind}`} />
    </Dialog>
  );
}
