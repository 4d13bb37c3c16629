import { useState } from "react";
import type { DeviceCanvasProps } from "../components/DeviceCanvas";
import { DialogHost, type DialogSelection } from "../components/dialogs/DialogHost";

// Stands in for the canvas in browser tests of the dialogs: one opener per dialog.
export function DeviceCanvas(props: DeviceCanvasProps) {
  const [selection, setSelection] = useState<DialogSelection | null>(null);
  return (
    <div className="canvas-wrap">
      <div className="canvas-toolbar">
        <button type="button" className="canvas-tool" onClick={() => setSelection({ kind: "self" })}>
          This device
        </button>
        {props.senders.map((s) => (
          <button key={s.id} type="button" className="canvas-tool" onClick={() => setSelection({ kind: "sender", id: s.id })}>
            Open {s.id}
          </button>
        ))}
        {props.receivers.map((r) => (
          <button key={r.id} type="button" className="canvas-tool" onClick={() => setSelection({ kind: "receiver", id: r.id })}>
            Open {r.id}
          </button>
        ))}
      </div>
      <DialogHost {...props} selection={selection} onClose={() => setSelection(null)} />
    </div>
  );
}
