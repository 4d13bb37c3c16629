import { useState, type FormEvent, type ReactNode } from "react";
import { linkStatusText } from "../../canvas/model";
import { formatDeviceId, formatPairingCode } from "../../format";
import { newInputTarget, setupNotices } from "../../input/notices";
import { HotkeyRecorder } from "../../keys/HotkeyRecorder";
import { hotkeyText } from "../../keys/keyCodes";
import { isValidIpAddress } from "../../streams/config";
import type { InputSettings, InputStatus, NetworkDevice, PlatformInfo } from "../../types";
import { Dialog } from "../Dialog";
import { InputNotice } from "./InputNotice";
import { CheckboxRow, DialogFooter, InfoRow, Section } from "./parts";
import { PointerSpeedSlider } from "./PointerSpeedSlider";

export interface ThisDeviceDialogProps {
  thisDevice: NetworkDevice | null;
  platform: PlatformInfo | null;
  input: InputStatus | null;
  busy: boolean;
  startOnBoot: boolean;
  onStartOnBootChange(on: boolean): void | Promise<void>;
  onClose(): void;
  onPatch(fields: Partial<InputSettings>): void | Promise<void>;
  onSetActive(target: string | null): void | Promise<void>;
  onForgetHost(fingerprint: string): void | Promise<void>;
  onRetry(): void | Promise<void>;
  onOpenTrackpad(): void;
  onOpenPrivacyPolicy(): void;
}

export function ThisDeviceDialog(props: ThisDeviceDialogProps) {
  const { thisDevice, platform, input, startOnBoot, onClose } = props;
  const [address, setAddress] = useState("");
  const patch = (fields: Partial<InputSettings>) => void props.onPatch(fields);
  const retry = () => void props.onRetry();
  const notices = setupNotices(input, platform);
  const noticesOf = (role: "host" | "target") =>
    notices.filter((n) => n.role === role).map((n) => <InputNotice key={n.key} notice={n} onAction={retry} />);

  const general = (
    <Section label="General" className="modal-section">
      {thisDevice && <InfoRow label="IP address" value={thisDevice.ip} mono />}
      {input && <InfoRow label="Device id" value={formatDeviceId(input.fingerprint)} mono />}
      {platform?.is_desktop !== false && (
        <>
          <CheckboxRow
            label="Start Vendaro when you log in"
            checked={startOnBoot}
            onChange={(on) => void props.onStartOnBootChange(on)}
          />
          <p className="stream-hint">The window stays in the tray until you open it.</p>
        </>
      )}
      <InfoRow
        label="Privacy"
        value={
          <button type="button" className="text-link" onClick={props.onOpenPrivacyPolicy}>
            Privacy policy
          </button>
        }
      />
    </Section>
  );

  let controlling = null;
  let controlled = null;
  let clipboard = null;
  if (input) {
    const { settings, controller, receiver } = input;
    const trimmed = address.trim();
    const known = settings.targets.some((t) => t.ip === trimmed);
    const canAdd = isValidIpAddress(address) && !known;
    const add = (event: FormEvent) => {
      event.preventDefault();
      if (!canAdd) return;
      patch({ targets: [...settings.targets, newInputTarget(trimmed, trimmed, null, settings.targets)] });
      setAddress("");
    };
    const anyConnected = controller.targets.some((t) => t.state === "connected");

    if (platform?.input_host) {
      controlling = (
        <SwitchSection
          label="Controlling other devices"
          switchLabel="Control other devices from this one"
          on={settings.host_enabled}
          onChange={(on) => patch({ host_enabled: on })}
        >
          {noticesOf("host")}
          {platform.input_capture && (
            <>
              <div className="hotkey-row">
                <span className="info-label">Back to this device</span>
                <HotkeyRecorder
                  label="Return hotkey"
                  value={settings.local_hotkey}
                  onChange={(codes) => {
                    if (codes.length > 0) patch({ local_hotkey: codes });
                  }}
                />
              </div>
              <div className="hotkey-row">
                <span className="info-label">Next device</span>
                <HotkeyRecorder
                  label="Cycle hotkey"
                  clearable
                  value={settings.cycle_hotkey}
                  onChange={(codes) => patch({ cycle_hotkey: codes })}
                />
              </div>
              <div className="hotkey-row">
                <span className="info-label">Pointer speed</span>
                <PointerSpeedSlider
                  value={settings.pointer_speed}
                  onCommit={(speed) => patch({ pointer_speed: speed })}
                />
              </div>
              {controller.capture_backend && (
                <p className="stream-hint">
                  Capturing with {controller.capture_backend}. {hotkeyText(settings.local_hotkey)} always returns
                  control here.
                </p>
              )}
            </>
          )}
          <span className="info-label">Saved devices</span>
          {settings.targets.length === 0 ? (
            <p className="stream-hint">Click a device on the canvas to start controlling it, or add one by IP.</p>
          ) : (
            settings.targets.map((target) => {
              const state =
                controller.active === target.id
                  ? "Being controlled"
                  : linkStatusText(controller.targets.find((t) => t.id === target.id) ?? null);
              return (
                <div className="info-row" key={target.id}>
                  <span className="info-label">
                    {target.name} · {state}
                  </span>
                  <button
                    type="button"
                    className="remove-stream-btn"
                    onClick={() => {
                      if (controller.active === target.id) void props.onSetActive(null);
                      patch({ targets: settings.targets.filter((t) => t.id !== target.id) });
                    }}
                  >
                    Remove
                  </button>
                </div>
              );
            })
          )}
          <form className="manual-ip-row" onSubmit={add}>
            <input
              type="text"
              placeholder="Add by IP address"
              aria-label="Add by IP address"
              inputMode="decimal"
              spellCheck={false}
              value={address}
              onChange={(event) => setAddress(event.currentTarget.value)}
            />
            <button type="submit" className="set-default-btn" disabled={!canAdd}>
              Add
            </button>
          </form>
          {trimmed !== "" && known && <p className="stream-hint">That device is already in the list.</p>}
          <button type="button" className="set-default-btn" disabled={!anyConnected} onClick={props.onOpenTrackpad}>
            Use on-screen trackpad
          </button>
        </SwitchSection>
      );
    }

    if (platform?.input_receive) {
      controlled = (
        <SwitchSection
          label="Being controlled"
          switchLabel="Let other devices control this one"
          on={settings.receive_enabled}
          onChange={(on) => patch({ receive_enabled: on })}
        >
          {noticesOf("target")}
          {receiver.backend && <InfoRow label="Input method" value={receiver.backend} />}
          <span className="info-label">Allowed devices</span>
          {settings.trusted_hosts.length === 0 ? (
            <p className="stream-hint">None yet. You'll be asked to confirm a code the first time a device connects.</p>
          ) : (
            settings.trusted_hosts.map((host) => {
              const link = receiver.hosts.find((h) => h.fingerprint === host.fingerprint);
              const suffix = link
                ? `${link.controlling ? " · controlling" : " · connected"} · code ${formatPairingCode(link.code)}`
                : "";
              return (
                <div className="info-row" key={host.fingerprint}>
                  <span className="info-label">
                    {host.name}
                    {suffix}
                  </span>
                  <button
                    type="button"
                    className="remove-stream-btn"
                    onClick={() => void props.onForgetHost(host.fingerprint)}
                  >
                    Remove
                  </button>
                </div>
              );
            })
          )}
        </SwitchSection>
      );
    }

    if (settings.host_enabled || settings.receive_enabled) {
      clipboard = (
        <SwitchSection
          label="Clipboard"
          switchLabel="Share copied text and images with connected devices"
          on={settings.share_clipboard}
          onChange={(on) => patch({ share_clipboard: on })}
        >
          {input.clipboard_error && <div className="input-notice">{input.clipboard_error}</div>}
          <p className="stream-hint">
            What you copy here can be pasted on the devices this one controls or is controlled by, and the other
            way round.
          </p>
        </SwitchSection>
      );
    }
  }

  return (
    <Dialog
      open
      title={thisDevice?.hostname || "This device"}
      onClose={onClose}
      footer={<DialogFooter onDone={onClose} />}
    >
      {general}
      {controlling}
      {controlled}
      {clipboard}
    </Dialog>
  );
}

// A section headed by its switch; what it holds shows only while the switch is on.
function SwitchSection(props: {
  label: string;
  switchLabel: string;
  on: boolean;
  onChange(on: boolean): void;
  children: ReactNode;
}) {
  return (
    <Section label={props.label} className="modal-section">
      <CheckboxRow label={props.switchLabel} checked={props.on} onChange={props.onChange} />
      {props.on && props.children}
    </Section>
  );
}
