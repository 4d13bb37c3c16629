// Small record builders for the canvas tests.
import type { CanvasModelInput } from "./model";
import type {
  ConnectedHost,
  InputStatus,
  InputTarget,
  NetworkDevice,
  ReceiverStatus,
  SenderStatus,
  TargetStatus,
} from "./records";

export function device(hostname: string, ip: string, extra: Partial<NetworkDevice> = {}): NetworkDevice {
  return { ip, hostname, last_seen: 1, receivers: [], input: null, ...extra };
}

export function sender(id: string, extra: Partial<SenderStatus> = {}): SenderStatus {
  return {
    id,
    label: "Sender 1",
    target_ip: null,
    target_hostname: null,
    target_endpoint_id: null,
    target_endpoint_label: null,
    input_device_id: null,
    channels: "auto",
    use_manual_ip: false,
    auto_start: false,
    volume: 1,
    running: false,
    status: "idle",
    last_error: null,
    ...extra,
  };
}

export function receiver(id: string, extra: Partial<ReceiverStatus> = {}): ReceiverStatus {
  return {
    id,
    label: "Receiver 1",
    output_device_id: null,
    auto_start: false,
    volume: 1,
    running: false,
    inbound_sessions: 0,
    inbound_streams: [],
    latency_ms: 0,
    ...extra,
  };
}

export function target(id: string, ip: string, fingerprint: string | null, name = id): InputTarget {
  return { id, name, ip, fingerprint, hotkey: [29, 56, 3] };
}

export function link(id: string, state: TargetStatus["state"], extra: Partial<TargetStatus> = {}): TargetStatus {
  return { id, name: id, ip: "", state, pairing_code: null, needs_confirmation: false, error: null, ...extra };
}

export function host(name: string, fingerprint: string, controlling = false): ConnectedHost {
  return { name, fingerprint, controlling, code: 123456 };
}

export function inputStatus(parts: {
  targets?: readonly InputTarget[];
  links?: readonly TargetStatus[];
  active?: string | null;
  hosts?: readonly ConnectedHost[];
  trusted?: readonly { fingerprint: string; name: string }[];
  hostEnabled?: boolean;
} = {}): InputStatus {
  return {
    fingerprint: "00112233aabbccdd",
    device_name: "here",
    settings: {
      host_enabled: parts.hostEnabled ?? true,
      receive_enabled: true,
      targets: [...(parts.targets ?? [])],
      local_hotkey: [29, 56, 1],
      cycle_hotkey: [],
      trusted_hosts: [...(parts.trusted ?? [])],
      pointer_speed: 1,
      share_clipboard: true,
      portal_restore_token: null,
    },
    controller: {
      enabled: true,
      capture_backend: "X11",
      capture_error: null,
      active: parts.active ?? null,
      targets: [...(parts.links ?? [])],
    },
    receiver: {
      enabled: true,
      listening: true,
      listen_error: null,
      backend: "XTest",
      backend_error: null,
      backend_starting: false,
      hosts: [...(parts.hosts ?? [])],
      pending: [],
    },
    clipboard_error: null,
    setup: {
      can_capture: true,
      can_uinput: false,
      can_install: false,
      session: "x11",
      accessibility_enabled: false,
      ime_selected: false,
      accessibility_consent: false,
    },
  };
}

export function modelInput(extra: Partial<CanvasModelInput> = {}): CanvasModelInput {
  return {
    thisDevice: device("here", "10.0.0.1"),
    senders: [],
    receivers: [],
    networkDevices: [],
    input: null,
    loadingIds: {},
    layout: {},
    canControl: true,
    setup: [],
    inputDeviceName: () => "",
    outputDeviceName: () => "",
    ...extra,
  };
}
