// The back end's records as the canvas reads them (JSON answers of the commands).

export interface CanvasPosition {
  x: number;
  y: number;
}

export interface ReceiverAdvert {
  id: string;
  label: string;
}

export interface InputAdvert {
  fingerprint: string;
  needs: string[];
}

export interface NetworkDevice {
  ip: string;
  hostname: string;
  last_seen: number;
  receivers: ReceiverAdvert[];
  input: InputAdvert | null;
}

export type ChannelMode = "auto" | "mono" | "stereo";
export type SenderRunState = "idle" | "connecting" | "streaming";

export interface SenderStatus {
  id: string;
  label: string;
  target_ip: string | null;
  target_hostname: string | null;
  target_endpoint_id: string | null;
  target_endpoint_label: string | null;
  input_device_id: string | null;
  channels: ChannelMode;
  use_manual_ip: boolean;
  auto_start: boolean;
  volume: number | null;
  running: boolean;
  status: SenderRunState;
  last_error: string | null;
}

export interface InboundStream {
  peer_ip: string;
  sender_id: string | null;
  sender_label: string | null;
}

export interface ReceiverStatus {
  id: string;
  label: string;
  output_device_id: string | null;
  auto_start: boolean;
  volume: number;
  running: boolean;
  inbound_sessions: number;
  inbound_streams: InboundStream[];
  latency_ms: number;
}

export interface AudioDevice {
  id: string;
  name: string;
  is_loopback: boolean;
}

export interface InputTarget {
  id: string;
  name: string;
  ip: string;
  fingerprint: string | null;
  hotkey: number[];
  confirmed?: boolean;
}

export interface TrustedHost {
  fingerprint: string;
  name: string;
}

export interface InputSettings {
  host_enabled: boolean;
  receive_enabled: boolean;
  targets: InputTarget[];
  local_hotkey: number[];
  cycle_hotkey: number[];
  trusted_hosts: TrustedHost[];
  pointer_speed: number;
  share_clipboard: boolean;
  portal_restore_token: string | null;
}

export type LinkState =
  | "disconnected"
  | "connecting"
  | "awaiting_approval"
  | "confirm_code"
  | "connected"
  | "rejected"
  | "key_mismatch";

export interface TargetStatus {
  id: string;
  name: string;
  ip: string;
  state: LinkState;
  pairing_code: number | null;
  needs_confirmation: boolean;
  error: string | null;
}

export interface ControllerStatus {
  enabled: boolean;
  capture_backend: string | null;
  capture_error: string | null;
  active: string | null;
  targets: TargetStatus[];
}

export interface ConnectedHost {
  name: string;
  fingerprint: string;
  controlling: boolean;
  code: number;
}

export interface PendingPairing {
  id: number;
  name: string;
  fingerprint: string;
  code: number;
}

export interface InputReceiverStatus {
  enabled: boolean;
  listening: boolean;
  listen_error: string | null;
  backend: string | null;
  backend_error: string | null;
  backend_starting: boolean;
  hosts: ConnectedHost[];
  pending: PendingPairing[];
}

export interface SetupStatus {
  can_capture: boolean;
  can_uinput: boolean;
  can_install: boolean;
  session: string;
  accessibility_enabled: boolean;
  ime_selected: boolean;
  accessibility_consent: boolean;
}

export interface InputStatus {
  fingerprint: string;
  device_name: string;
  settings: InputSettings;
  controller: ControllerStatus;
  receiver: InputReceiverStatus;
  clipboard_error: string | null;
  setup: SetupStatus;
}

// A notice about this device carries all fields; one about another device only `blocking` and
// `message`.
export interface SetupNotice {
  key?: "listen" | "input" | "consent" | "capture";
  role?: "target" | "host";
  blocking: boolean;
  message: string;
  action?: "retry";
}
