import { useRef } from "react";
import "../../dialogs.css";
import type { RemoteDevice } from "../../canvas/model";
import type { ReceiverConfig, SenderConfig } from "../../types";
import type { DeviceCanvasProps } from "../DeviceCanvas";
import { ReceiverDialog } from "./ReceiverDialog";
import { RemoteDeviceDialog } from "./RemoteDeviceDialog";
import { SenderDialog } from "./SenderDialog";
import { ThisDeviceDialog } from "./ThisDeviceDialog";

// Which node's dialog is open.
export type DialogSelection =
  | { kind: "self" }
  | { kind: "sender"; id: string }
  | { kind: "receiver"; id: string }
  | { kind: "device"; id: string };

export interface DialogHostProps extends DeviceCanvasProps {
  selection: DialogSelection | null;
  // The discovered devices as the canvas shows them; a device's dialog is drawn while it is listed.
  remotes?: readonly RemoteDevice[];
  onClose(): void;
}

const outputKey = (id: string | null | undefined) => (!id || id === "default" ? "default" : id);

// Draws the open dialog; a stream's or a device's dialog only while it is listed.
export function DialogHost(props: DialogHostProps) {
  const { selection, onClose } = props;
  // Read when a dialog goes away: a stream that left the lists gets no update from a closing field.
  const listed = useRef({ senders: props.senders, receivers: props.receivers });
  listed.current = { senders: props.senders, receivers: props.receivers };
  const updateSender = (config: SenderConfig) =>
    listed.current.senders.some((s) => s.id === config.id) ? props.onUpdateSender(config) : undefined;
  const updateReceiver = (config: ReceiverConfig) =>
    listed.current.receivers.some((r) => r.id === config.id) ? props.onUpdateReceiver(config) : undefined;
  if (!selection) return null;
  switch (selection.kind) {
    case "self":
      return (
        <ThisDeviceDialog
          thisDevice={props.thisDevice}
          platform={props.platform}
          input={props.input}
          busy={props.inputBusy}
          startOnBoot={props.startOnBoot}
          onStartOnBootChange={props.onStartOnBootChange}
          onClose={onClose}
          onPatch={props.onPatchInput}
          onSetActive={props.onSetActive}
          onForgetHost={props.onForgetHost}
          onRetry={props.onRetryInput}
          onOpenTrackpad={() => {
            onClose();
            props.onOpenTrackpad(null);
          }}
          onOpenPrivacyPolicy={props.onOpenPrivacyPolicy}
        />
      );
    case "sender": {
      const sender = props.senders.find((s) => s.id === selection.id);
      if (!sender) return null;
      return (
        <SenderDialog
          key={sender.id}
          sender={sender}
          inputDevices={props.inputDevices}
          networkDevices={props.networkDevices}
          onClose={onClose}
          onUpdate={updateSender}
          onPreview={(volume) => props.onPreviewSenderVolume(sender.id, volume)}
          onRemove={() => props.onRemoveSender(sender.id)}
        />
      );
    }
    case "receiver": {
      const receiver = props.receivers.find((r) => r.id === selection.id);
      if (!receiver) return null;
      const own = outputKey(receiver.output_device_id);
      const sharedOutput = props.receivers.some((r) => r.id !== receiver.id && outputKey(r.output_device_id) === own);
      return (
        <ReceiverDialog
          key={receiver.id}
          receiver={receiver}
          outputDevices={props.outputDevices}
          thisDevice={props.thisDevice}
          networkDevices={props.networkDevices}
          sharedOutput={sharedOutput}
          onClose={onClose}
          onUpdate={updateReceiver}
          onPreview={(volume) => props.onPreviewReceiverVolume(receiver.id, volume)}
          onRemove={() => props.onRemoveReceiver(receiver.id)}
        />
      );
    }
    case "device": {
      const remote = props.remotes?.find((r) => r.nodeId === selection.id);
      if (!remote) return null;
      return (
        <RemoteDeviceDialog
          key={remote.nodeId}
          remote={remote}
          platform={props.platform}
          input={props.input}
          senders={props.senders}
          onClose={onClose}
          onPatch={props.onPatchInput}
          onSetActive={props.onSetActive}
          onReleaseControl={props.onReleaseControl}
          onForgetHost={props.onForgetHost}
          onConfirmTarget={props.onConfirmTarget}
          onOpenTrackpad={(target) => {
            onClose();
            props.onOpenTrackpad(target);
          }}
        />
      );
    }
  }
}
