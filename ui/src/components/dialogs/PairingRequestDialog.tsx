import "./pairing.css";
import { useRef } from "react";
import { formatDeviceId, formatPairingCode } from "../../format";
import type { PendingPairing } from "../../types";
import { Dialog } from "../Dialog";

// The request to show: the one shown before while it is still pending, else the lowest id. The
// back end lists pending requests in no particular order, so taking the first entry could swap the
// name and code under "Allow" between two polls.
export function choosePairingRequest(
  pending: readonly PendingPairing[],
  shownId: number | null,
): PendingPairing | null {
  const kept = pending.find((p) => p.id === shownId);
  if (kept) return kept;
  return pending.reduce<PendingPairing | null>((low, p) => (low === null || p.id < low.id ? p : low), null);
}

export function PairingRequestDialog({
  request,
  onDecide,
}: {
  request: PendingPairing;
  onDecide(approve: boolean): void;
}) {
  const decline = () => onDecide(false);
  return (
    <Dialog
      open
      title="Allow remote control?"
      onClose={decline}
      footer={
        <div className="modal-footer-row">
          <button type="button" className="remove-stream-btn" onClick={decline}>
            Decline
          </button>
          <button type="button" className="modal-done-btn" onClick={() => onDecide(true)}>
            Allow
          </button>
        </div>
      }
    >
      <p className="pairing-text">
        <strong>{request.name}</strong> wants to control this device's keyboard and mouse.
      </p>
      <p className="pairing-text">Only allow it if that device shows the same code:</p>
      <div className="pairing-code">{formatPairingCode(request.code)}</div>
      <p className="stream-hint">
        Device ID {formatDeviceId(request.fingerprint)}. You can remove it later under “Allowed devices”.
      </p>
    </Dialog>
  );
}

// Shows one pending pairing request at a time, keyed by its id, so a new request opens a fresh
// dialog rather than changing the text of the one on screen.
export function PairingRequests({
  pending,
  onDecide,
}: {
  pending: readonly PendingPairing[];
  onDecide(requestId: number, approve: boolean): void | Promise<void>;
}) {
  const shown = useRef<number | null>(null);
  const request = choosePairingRequest(pending, shown.current);
  if (request) shown.current = request.id;
  if (!request) return null;
  return (
    <PairingRequestDialog key={request.id} request={request} onDecide={(approve) => void onDecide(request.id, approve)} />
  );
}
