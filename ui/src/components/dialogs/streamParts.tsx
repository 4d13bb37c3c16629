import type { ReactNode } from "react";
import { deviceLabel } from "../../format";
import type { AudioDevice } from "../../types";
import { VolumeSlider } from "../canvas/VolumeSlider";
import { DraftTextInput } from "./DraftTextInput";
import { CheckboxRow, DialogFooter, FormGroup, Section, useRemoved } from "./parts";

// What the sender's and the receiver's dialogs share: the update over the shown record, skipped
// once the stream is removed, and their common rows.
export function useStreamEdits<C>(
  shown: () => C,
  onUpdate: (config: C) => void | Promise<void>,
  onRemove: () => void | Promise<void>,
  onClose: () => void,
) {
  const gone = useRemoved();
  const update = (fields: Partial<C>) => {
    if (gone.removed) return;
    void onUpdate({ ...shown(), ...fields });
  };
  const remove = () => {
    gone.removed = true;
    void onRemove();
    onClose();
  };
  return { update, remove };
}

// An emptied name keeps the old one.
export function NameField(props: {
  id: string;
  placeholder: string;
  label: string;
  disabled?: boolean;
  onCommit(label: string): void;
}) {
  return (
    <FormGroup id={props.id} label="Name">
      <DraftTextInput
        id={props.id}
        placeholder={props.placeholder}
        maxLength={64}
        value={props.label}
        disabled={props.disabled}
        onCommit={(text) => props.onCommit(text.trim() || props.label)}
      />
    </FormGroup>
  );
}

// The capture or playback device; the first one shows while none is chosen.
export function DeviceSelect(props: {
  id: string;
  label: string;
  devices: AudioDevice[];
  value: string | null | undefined;
  disabled: boolean;
  onChange(id: string | null): void;
  children?: ReactNode;
}) {
  return (
    <FormGroup id={props.id} label={props.label}>
      <select
        id={props.id}
        value={props.value ?? props.devices[0]?.id ?? ""}
        disabled={props.disabled}
        onChange={(event) => props.onChange(event.currentTarget.value || null)}
      >
        {props.devices.map((device) => (
          <option key={device.id} value={device.id}>
            {deviceLabel(device)}
          </option>
        ))}
      </select>
      {props.children}
    </FormGroup>
  );
}

export function VolumeField(props: { name: string; value: number; onPreview(volume: number): void | Promise<void>; onCommit(volume: number): void }) {
  return (
    <FormGroup label="Volume">
      <VolumeSlider
        label={props.name}
        value={props.value}
        onPreview={(volume) => void props.onPreview(volume)}
        onCommit={props.onCommit}
      />
    </FormGroup>
  );
}

export function StartupSection({ checked, onChange }: { checked: boolean; onChange(on: boolean): void }) {
  return (
    <Section label="Startup" className="advanced-section">
      <CheckboxRow label="Start automatically when Vendaro opens" checked={checked} onChange={onChange} />
    </Section>
  );
}

export function StreamFooter(props: { running: boolean; noun: "sender" | "receiver"; onRemove(): void; onDone(): void }) {
  return (
    <DialogFooter onDone={props.onDone}>
      <button type="button" className="danger-btn" onClick={props.onRemove}>
        {props.running ? "Stop and remove" : `Remove ${props.noun}`}
      </button>
    </DialogFooter>
  );
}
