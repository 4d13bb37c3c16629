import "./pairing.css";
import { linkStatusText, type RemoteDevice } from "../../canvas/model";
import { formatDeviceId, formatPairingCode } from "../../format";
import { newInputTarget, remoteSetupNotices } from "../../input/notices";
import { HotkeyRecorder } from "../../keys/HotkeyRecorder";
import { findTargetDevice } from "../../streams/config";
import type { InputSettings, InputStatus, PlatformInfo, SenderStatus } from "../../types";
import { Dialog } from "../Dialog";
import { CheckboxRow, DialogFooter, InfoRow, Section } from "./parts";

export interface RemoteDeviceDialogProps {
  remote: RemoteDevice;
  platform: PlatformInfo | null;
  input: InputStatus | null;
  senders: readonly SenderStatus[];
  onClose(): void;
  onPatch(fields: Partial<InputSettings>): void | Promise<void>;
  onSetActive(target: string | null): void | Promise<void>;
  onReleaseControl(): void | Promise<void>;
  onForgetHost(fingerprint: string): void | Promise<void>;
  onConfirmTarget(target: string, code: number, matches: boolean): void | Promise<void>;
  // Closes this dialog and opens the on-screen trackpad on the target.
  onOpenTrackpad(target: string): void;
}

export function RemoteDeviceDialog(props: RemoteDeviceDialogProps) {
  const { remote, platform, input, senders, onClose } = props;
  const { device, target, link, controlling, host, trusted } = remote;
  const name = device.hostname;
  const patch = (fields: Partial<InputSettings>) => void props.onPatch(fields);

  let control = null;
  let controlled = null;
  if (input) {
    const { settings } = input;

    if (platform?.input_host) {
      const linked = target !== null && settings.host_enabled;
      const connected = link?.state === "connected";
      const toggle = (on: boolean) => {
        if (on) {
          const targets = target
            ? settings.targets
            : [
                ...settings.targets,
                newInputTarget(name, device.ip, device.input?.fingerprint ?? null, settings.targets),
              ];
          patch({ host_enabled: true, targets });
        } else if (target) {
          if (controlling) void props.onSetActive(null);
          patch({ targets: settings.targets.filter((t) => t.id !== target.id) });
        }
      };
      const code = link?.pairing_code ?? null;
      control = (
        <Section label={`Control ${name} from here`} className="modal-section">
          {!device.input && !target ? (
            <p className="stream-hint">
              To control {name} with this keyboard and mouse, open Vendaro on {name} and turn on “Let other devices
              control this one” in its device settings.
            </p>
          ) : (
            <CheckboxRow label={`Use this keyboard and mouse on ${name}`} checked={linked} onChange={toggle} />
          )}
          {remoteSetupNotices(device).map((notice, i) => (
            <div key={i} className={notice.blocking ? "input-notice blocking" : "input-notice"}>
              <span>{notice.message}</span>
            </div>
          ))}
          {target && linked && (
            <>
              <InfoRow label="Link" value={controlling ? "Being controlled" : linkStatusText(link)} />
              {link?.needs_confirmation && code !== null ? (
                <div className="input-notice blocking">
                  <span>
                    Does {name} show code <strong>{formatPairingCode(code)}</strong>? Nothing is shared with it until
                    you check.
                    {link.state === "confirm_code" &&
                      " If it didn't ask, the code is next to this device under “Allowed devices” in its settings."}
                  </span>
                  <div className="modal-button-row">
                    <button
                      type="button"
                      className="set-default-btn"
                      onClick={() => void props.onConfirmTarget(link.id, code, true)}
                    >
                      Same code
                    </button>
                    <button
                      type="button"
                      className="remove-stream-btn"
                      onClick={() => void props.onConfirmTarget(link.id, code, false)}
                    >
                      Different
                    </button>
                  </div>
                </div>
              ) : (
                link?.state === "awaiting_approval" &&
                code !== null && (
                  <p className="stream-hint">
                    Confirm code <strong>{formatPairingCode(code)}</strong> on {name}.
                  </p>
                )
              )}
              {link?.error && link.state !== "connected" && <p className="stream-hint">{link.error}</p>}
              {platform.input_capture && (
                <div className="hotkey-row">
                  <span className="info-label">Switch to {name} with</span>
                  <HotkeyRecorder
                    label={`Hotkey for ${name}`}
                    clearable
                    value={target.hotkey}
                    onChange={(hotkey) =>
                      patch({ targets: settings.targets.map((t) => (t.id === target.id ? { ...t, hotkey } : t)) })
                    }
                  />
                </div>
              )}
              <div className="modal-button-row">
                {controlling ? (
                  <button
                    type="button"
                    className="set-default-btn"
                    disabled={!connected}
                    onClick={() => void props.onSetActive(null)}
                  >
                    Release
                  </button>
                ) : (
                  <button
                    type="button"
                    className="set-default-btn"
                    disabled={!connected}
                    onClick={() => void props.onSetActive(target.id)}
                  >
                    Control now
                  </button>
                )}
                <button
                  type="button"
                  className="set-default-btn"
                  disabled={!connected}
                  onClick={() => props.onOpenTrackpad(target.id)}
                >
                  On-screen trackpad
                </button>
              </div>
            </>
          )}
        </Section>
      );
    }

    if (platform?.input_receive) {
      const hostControls = host?.controlling === true;
      let access;
      if (trusted && settings.receive_enabled) {
        const state = hostControls ? `${name} is controlling this device` : host ? "Allowed · connected" : "Allowed";
        access = (
          <div className="info-row">
            <span className="info-label">{state}</span>
            <button type="button" className="remove-stream-btn" onClick={() => void props.onForgetHost(trusted.fingerprint)}>
              Revoke access
            </button>
          </div>
        );
      } else if (settings.receive_enabled) {
        access = (
          <p className="stream-hint">
            On {name}, click this device on its canvas to connect. You'll confirm a pairing code here the first time.
          </p>
        );
      } else {
        access = (
          <>
            <div className="modal-button-row">
              <button type="button" className="set-default-btn" onClick={() => patch({ receive_enabled: true })}>
                {trusted ? "Turn remote control back on" : `Allow ${name} to control this device`}
              </button>
            </div>
            <p className="stream-hint">
              This lets devices you approve control this one. You'll confirm a pairing code the first time {name}{" "}
              connects.
            </p>
          </>
        );
      }
      controlled = (
        <Section label={`Let ${name} control this device`} className="modal-section">
          {hostControls && (
            <div className="modal-button-row">
              <button type="button" className="set-default-btn" onClick={() => void props.onReleaseControl()}>
                Take back control
              </button>
            </div>
          )}
          {access}
        </Section>
      );
    }
  }

  const audio = (
    <Section label="Audio" className="modal-section">
      {device.receivers.length === 0 ? (
        <p className="stream-hint">No receivers listening on {name}.</p>
      ) : (
        device.receivers.map((receiver) => {
          const names = senders
            .filter((s) => s.target_endpoint_id === receiver.id && findTargetDevice(s, [device]) === device)
            .map((s) => s.label || "Sender");
          return (
            <InfoRow
              key={receiver.id}
              label={receiver.label || receiver.id}
              value={names.length > 0 ? `from ${names.join(", ")}` : "unused"}
            />
          );
        })
      )}
      {remote.senderRows.map((row) => (
        <InfoRow key={row.key} label={row.label} value={`to ${row.to.join(", ")} here`} />
      ))}
    </Section>
  );

  return (
    <Dialog open title={name} onClose={onClose} footer={<DialogFooter onDone={onClose} />}>
      {control}
      {controlled}
      {audio}
      <Section label="Details" className="modal-section">
        <InfoRow label="IP address" value={device.ip} mono />
        {device.input && <InfoRow label="Device id" value={formatDeviceId(device.input.fingerprint)} mono />}
      </Section>
    </Dialog>
  );
}
