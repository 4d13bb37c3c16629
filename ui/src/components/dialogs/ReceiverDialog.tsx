import { toReceiverConfig } from "../../streams/config";
import type { AudioDevice, NetworkDevice, ReceiverConfig, ReceiverStatus } from "../../types";
import { Dialog } from "../Dialog";
import { Advanced, InfoRow, Section } from "./parts";
import { DeviceSelect, NameField, StartupSection, StreamFooter, VolumeField, useStreamEdits } from "./streamParts";

export interface ReceiverDialogProps {
  receiver: ReceiverStatus;
  outputDevices: AudioDevice[];
  thisDevice: NetworkDevice | null;
  networkDevices: NetworkDevice[];
  sharedOutput: boolean;
  onClose(): void;
  onUpdate(config: ReceiverConfig): void | Promise<void>;
  onPreview(volume: number): void | Promise<void>;
  onRemove(): void | Promise<void>;
}

export function ReceiverDialog(props: ReceiverDialogProps) {
  const { receiver, outputDevices, thisDevice, networkDevices, sharedOutput, onClose, onUpdate, onPreview, onRemove } = props;
  const { id, running } = receiver;
  const name = receiver.label || "Receiver";
  const { update, remove } = useStreamEdits(() => toReceiverConfig(receiver), onUpdate, onRemove, onClose);
  const peerName = (ip: string) => networkDevices.find((d) => d.ip === ip)?.hostname ?? ip;

  return (
    <Dialog
      open
      title={name}
      onClose={onClose}
      footer={<StreamFooter running={running} noun="receiver" onRemove={remove} onDone={onClose} />}
    >
      {running && <p className="stream-hint">Stop the receiver to change its output.</p>}
      <NameField
        id={`${id}-name`}
        placeholder="e.g. Speakers / Virtual Mic"
        label={receiver.label}
        onCommit={(label) => update({ label })}
      />
      <DeviceSelect
        id={`${id}-output`}
        label="Play audio on"
        devices={outputDevices}
        value={receiver.output_device_id}
        disabled={running}
        onChange={(device) => update({ output_device_id: device })}
      >
        {sharedOutput && (
          <p className="stream-hint">Shared with another receiver. Inbound streams for this output are mixed.</p>
        )}
      </DeviceSelect>
      <VolumeField name={name} value={receiver.volume} onPreview={onPreview} onCommit={(volume) => update({ volume })} />
      <Advanced>
        <StartupSection checked={receiver.auto_start} onChange={(on) => update({ auto_start: on })} />
        <Section label="Status" className="advanced-section">
          <InfoRow label="Receiver id" value={id} mono />
          {thisDevice && <InfoRow label="Your IP" value={thisDevice.ip} mono />}
          {running && (
            <>
              <InfoRow
                label="Inbound streams"
                value={receiver.inbound_sessions > 0 ? String(receiver.inbound_sessions) : "Waiting for senders"}
              />
              {receiver.inbound_streams.map((stream, at) => (
                <InfoRow
                  key={`${at}:${stream.peer_ip}:${stream.sender_id ?? ""}`}
                  label="From"
                  value={`${peerName(stream.peer_ip)} · ${stream.sender_label || "unknown sender"}`}
                />
              ))}
              {receiver.latency_ms > 0 && <InfoRow label="Jitter buffer" value={`${receiver.latency_ms} ms`} />}
            </>
          )}
        </Section>
      </Advanced>
    </Dialog>
  );
}
