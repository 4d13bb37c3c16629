import { findTargetDevice, isValidIpAddress, toSenderConfig } from "../../streams/config";
import type { AudioDevice, ChannelMode, NetworkDevice, SenderConfig, SenderStatus } from "../../types";
import { Dialog } from "../Dialog";
import { DraftTextInput } from "./DraftTextInput";
import { Advanced, CheckboxRow, FormGroup, InfoRow, SearchingBox, Section } from "./parts";
import { DeviceSelect, NameField, StartupSection, StreamFooter, VolumeField, useStreamEdits } from "./streamParts";

export interface SenderDialogProps {
  sender: SenderStatus;
  inputDevices: AudioDevice[];
  networkDevices: NetworkDevice[];
  onClose(): void;
  onUpdate(config: SenderConfig): void | Promise<void>;
  onPreview(volume: number): void | Promise<void>;
  onRemove(): void | Promise<void>;
}

const CHANNELS: readonly { value: ChannelMode; text: string }[] = [
  { value: "auto", text: "Automatic (stereo when the source is)" },
  { value: "stereo", text: "Stereo" },
  { value: "mono", text: "Mono" },
];

const orNull = (text: string) => (text === "" ? null : text);

export function SenderDialog({ sender, inputDevices, networkDevices, onClose, onUpdate, onPreview, onRemove }: SenderDialogProps) {
  const { id, running } = sender;
  const name = sender.label || "Sender";
  const { update, remove } = useStreamEdits(() => toSenderConfig(sender), onUpdate, onRemove, onClose);
  const found = findTargetDevice(sender, networkDevices);
  const targetIp = sender.target_ip ?? "";
  const hostname = sender.target_hostname ?? "";
  const endpointId = sender.target_endpoint_id ?? "";

  const chooseDevice = (ip: string) => {
    const device = ip === "" ? undefined : networkDevices.find((d) => d.ip === ip);
    const receiver = device?.receivers[0];
    update({
      target_ip: device?.ip ?? null,
      target_hostname: device?.hostname ?? null,
      target_endpoint_id: receiver?.id ?? null,
      target_endpoint_label: receiver?.label ?? null,
    });
  };

  let destination;
  if (sender.use_manual_ip) {
    destination = (
      <>
        <DraftTextInput
          id={`${id}-device`}
          placeholder="IP address, e.g. 192.168.1.20"
          value={targetIp}
          inputMode="decimal"
          spellCheck={false}
          disabled={running}
          onCommit={(text) => update({ target_ip: orNull(text.trim()), target_hostname: null })}
        />
        {targetIp !== "" && !isValidIpAddress(targetIp) && (
          <p className="stream-hint">That isn't a valid IPv4 or IPv6 address.</p>
        )}
      </>
    );
  } else if (networkDevices.length === 0 && hostname === "") {
    destination = <SearchingBox text="Searching for devices..." />;
  } else {
    destination = (
      <select id={`${id}-device`} value={found?.ip ?? ""} disabled={running} onChange={(e) => chooseDevice(e.currentTarget.value)}>
        <option value="">{hostname !== "" && !found ? `${hostname} (offline)` : "Choose a device…"}</option>
        {networkDevices.map((device) => (
          <option key={device.ip} value={device.ip}>
            {device.hostname}
          </option>
        ))}
      </select>
    );
  }

  let receiverControl;
  if (sender.use_manual_ip) {
    receiverControl = (
      <DraftTextInput
        id={`${id}-receiver`}
        placeholder="Receiver id, e.g. rx-1a2b3c4d"
        value={endpointId}
        spellCheck={false}
        disabled={running}
        onCommit={(text) => {
          const trimmed = orNull(text.trim());
          update({ target_endpoint_id: trimmed, target_endpoint_label: trimmed });
        }}
      />
    );
  } else if (found) {
    const choices = found.receivers.map((r) => ({ value: r.id, text: r.label || r.id, listening: true }));
    if (endpointId !== "" && !found.receivers.some((r) => r.id === endpointId)) {
      choices.push({ value: endpointId, text: `${sender.target_endpoint_label || endpointId} (not listening)`, listening: false });
    }
    receiverControl =
      choices.length === 0 ? (
        <div className="placeholder-box info">No receivers listening on {found.hostname} yet. Start one there.</div>
      ) : (
        <select
          id={`${id}-receiver`}
          value={endpointId !== "" ? endpointId : found.receivers[0]?.id}
          disabled={running}
          onChange={(event) => {
            const chosen = found.receivers.find((r) => r.id === event.currentTarget.value);
            if (chosen) update({ target_endpoint_id: chosen.id, target_endpoint_label: chosen.label });
          }}
        >
          {choices.map((choice) => (
            <option key={`${choice.listening}:${choice.value}`} value={choice.value}>
              {choice.text}
            </option>
          ))}
        </select>
      );
  } else {
    receiverControl = <div className="placeholder-box info">Choose a device first.</div>;
  }

  return (
    <Dialog
      open
      title={name}
      onClose={onClose}
      footer={<StreamFooter running={running} noun="sender" onRemove={remove} onDone={onClose} />}
    >
      {running && <p className="stream-hint">Stop the sender to change its source, destination or channels.</p>}
      <NameField
        id={`${id}-name`}
        placeholder="Sender name"
        label={sender.label}
        disabled={running}
        onCommit={(label) => update({ label })}
      />
      <DeviceSelect
        id={`${id}-source`}
        label="Send audio from"
        devices={inputDevices}
        value={sender.input_device_id}
        disabled={running}
        onChange={(device) => update({ input_device_id: device })}
      />
      <FormGroup id={`${id}-device`} label="Send to device">
        {destination}
      </FormGroup>
      <FormGroup id={`${id}-receiver`} label="Receiver on that device">
        {receiverControl}
      </FormGroup>
      <VolumeField name={name} value={sender.volume ?? 1} onPreview={onPreview} onCommit={(volume) => update({ volume })} />
      <Advanced>
        <StartupSection checked={sender.auto_start} onChange={(on) => update({ auto_start: on })} />
        <Section label="Audio" className="advanced-section">
          <FormGroup id={`${id}-channels`} label="Channels">
            <select
              id={`${id}-channels`}
              value={sender.channels}
              disabled={running}
              onChange={(event) => update({ channels: event.currentTarget.value as ChannelMode })}
            >
              {CHANNELS.map((mode) => (
                <option key={mode.value} value={mode.value}>
                  {mode.text}
                </option>
              ))}
            </select>
          </FormGroup>
        </Section>
        <Section label="Connection" className="advanced-section">
          <CheckboxRow
            label="Enter IP address manually"
            checked={sender.use_manual_ip}
            disabled={running}
            onChange={(on) => update(on ? { use_manual_ip: true, target_hostname: null } : { use_manual_ip: false })}
          />
        </Section>
        <Section label="Details" className="advanced-section">
          <InfoRow label="Sender id" value={id} mono />
          <InfoRow label="Status" value={running ? sender.status : "idle"} />
          {(found?.ip ?? targetIp) !== "" && <InfoRow label="Target IP" value={found?.ip ?? targetIp} mono />}
          {endpointId !== "" && <InfoRow label="Receiver id" value={endpointId} mono />}
          {sender.last_error && <p className="stream-hint">Last error: {sender.last_error}</p>}
        </Section>
      </Advanced>
    </Dialog>
  );
}
