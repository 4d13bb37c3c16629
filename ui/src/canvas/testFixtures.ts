// Small record builders for the canvas tests, on the fake back end's records.
import { inputStatus, receiverStatus, remoteDevice, senderStatus } from "../testing/fakeBackend";
import type { ConnectedHost, InputTarget, NetworkDevice, ReceiverStatus, SenderStatus, TargetStatus } from "../types";
import type { CanvasModelInput } from "./model";

export { inputStatus };

export function device(hostname: string, ip: string, extra: Partial<NetworkDevice> = {}): NetworkDevice {
  return remoteDevice(hostname, ip, { last_seen: 1, receivers: [], input: null, ...extra });
}

export function sender(id: string, extra: Partial<SenderStatus> = {}): SenderStatus {
  return senderStatus({ id, ...extra });
}

export function receiver(id: string, extra: Partial<ReceiverStatus> = {}): ReceiverStatus {
  return receiverStatus({ id, ...extra });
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
