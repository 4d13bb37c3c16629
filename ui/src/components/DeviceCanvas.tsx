import type { InputSettings, AudioDevice, CanvasPosition, InputStatus, NetworkDevice, PlatformInfo, ReceiverConfig, ReceiverStatus, SenderConfig, SenderStatus } from "../types";

// What the root component hands to the canvas of this device, its streams and the devices found.
export interface DeviceCanvasProps {
  platform: PlatformInfo | null;
  thisDevice: NetworkDevice | null;
  networkDevices: NetworkDevice[];
  senders: SenderStatus[];
  receivers: ReceiverStatus[];
  loadingIds: Record<string, boolean>;
  inputDevices: AudioDevice[];
  outputDevices: AudioDevice[];
  input: InputStatus | null;
  inputBusy: boolean;
  startOnBoot: boolean;
  layout: Record<string, CanvasPosition>;
  onToggleSender(id: string, address?: string | null, destination?: string | null): Promise<void>;
  onToggleReceiver(id: string): Promise<void>;
  onAddSender(): Promise<SenderStatus | undefined>;
  onAddReceiver(): Promise<ReceiverStatus | undefined>;
  onRemoveSender(id: string): Promise<void>;
  onRemoveReceiver(id: string): Promise<void>;
  onUpdateSender(config: SenderConfig): Promise<void>;
  onUpdateReceiver(config: ReceiverConfig): Promise<void>;
  onPreviewSenderVolume(id: string, volume: number): Promise<void>;
  onPreviewReceiverVolume(id: string, volume: number): Promise<void>;
  onPatchInput(fields: Partial<InputSettings>): Promise<void>;
  onSetActive(target: string | null): Promise<void>;
  onReleaseControl(): Promise<void>;
  onForgetHost(fingerprint: string): Promise<void>;
  onConfirmTarget(target: string, code: number, matches: boolean): Promise<void>;
  onRetryInput(): Promise<void>;
  onOpenTrackpad(target: string | null): void;
  onOpenPrivacyPolicy(): void;
  onStartOnBootChange(on: boolean): Promise<void>;
  onLayoutChange(layout: Record<string, CanvasPosition>): void;
}

// The canvas area; its nodes, edges and dialogs are drawn by the canvas view.
export function DeviceCanvas(_props: DeviceCanvasProps) {
  return <div className="canvas-wrap" />;
}
