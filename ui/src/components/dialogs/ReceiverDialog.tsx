import { deviceLabel } from "../../format";
import { toReceiverConfig } from "../../streams/config";
import type { AudioDevice, NetworkDevice, ReceiverConfig, ReceiverStatus } from "../../types";
import { Dialog } from "../Dialog";
import { VolumeSlider } from "../canvas/VolumeSlider";
import { DraftTextInput } from "./DraftTextInput";
import { Advanced, CheckboxRow, DialogFooter, FormGroup, InfoRow, Section, useRemoved } from "./parts";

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
  const gone = useRemoved();
  const { id, running } = receiver;
  const name = receiver.label || "Receiver";
  const update = (fields: Partial<ReceiverConfig>) => {
    if (gone.removed) return;
    void onUpdate({ ...toReceiverConfig(receiver), ...fields });
  };
  const remove = () => {
    gone.removed = true;
    void onRemove();
    onClose();
  };
  const peerName = (ip: string) => networkDevices.find((d) => d.ip === ip)?.hostname ?? ip;

  return (
    <Dialog
      open
      title={name}
      onClose={onClose}
      footer={
        <DialogFooter onDone={onClose}>
          <button type="button" className="danger-btn" onClick={remove}>
            {running ? "Stop and remove" : "Remove receiver"}
          </button>
        </DialogFooter>
      }
    >
      {running && <p className="stream-hint">Stop the receiver to change its output.</p>}
      <FormGroup id={`${id}-name`} label="Name">
        <DraftTextInput
          id={`${id}-name`}
          placeholder="e.g. Speakers / Virtual Mic"
          maxLength={64}
          value={receiver.label}
          onCommit={(text) => update({ label: text.trim() || receiver.label })}
        />
      </FormGroup>
      <FormGroup id={`${id}-output`} label="Play audio on">
        <select
          id={`${id}-output`}
          value={receiver.output_device_id ?? outputDevices[0]?.id ?? ""}
          disabled={running}
          onChange={(event) => update({ output_device_id: event.currentTarget.value || null })}
        >
          {outputDevices.map((device) => (
            <option key={device.id} value={device.id}>
              {deviceLabel(device)}
            </option>
          ))}
        </select>
        {sharedOutput && (
          <p className="stream-hint">Shared with another receiver. Inbound streams for this output are mixed.</p>
        )}
      </FormGroup>
      <FormGroup label="Volume">
        <VolumeSlider
          label={name}
          value={receiver.volume}
          onPreview={(volume) => void onPreview(volume)}
          onCommit={(volume) => update({ volume })}
        />
      </FormGroup>
      <Advanced>
        <Section label="Startup" className="advanced-section">
          <CheckboxRow
            label="Start automatically when Vendaro opens"
            checked={receiver.auto_start}
            onChange={(on) => update({ auto_start: on })}
          />
        </Section>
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
