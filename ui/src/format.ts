import type { AudioDevice } from "./types";

// 12345 shows as "012 345".
export function formatPairingCode(code: number): string {
  const digits = String(code).padStart(6, "0");
  return `${digits.slice(0, 3)} ${digits.slice(3)}`;
}

export function formatDeviceId(fingerprint: string): string {
  const groups: string[] = [];
  for (let i = 0; i < fingerprint.length; i += 4) groups.push(fingerprint.slice(i, i + 4));
  return groups.join("-");
}

export function deviceLabel(device: AudioDevice): string {
  const lower = device.name.toLowerCase();
  if (device.is_loopback && !lower.includes("loopback") && !lower.includes("monitor")) {
    return `${device.name} (Loopback)`;
  }
  return device.name;
}
