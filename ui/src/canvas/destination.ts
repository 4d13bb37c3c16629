import type { AudioDevice, NetworkDevice, SenderStatus, SetupNotice } from "./records";

// Where a sender sends to: by host name unless the address is manual, else by address.
export function findTargetDevice(sender: SenderStatus, devices: readonly NetworkDevice[]): NetworkDevice | null {
  const hostname = sender.target_hostname ?? "";
  if (!sender.use_manual_ip && hostname !== "") {
    const wanted = hostname.toLowerCase();
    const byName = devices.find((device) => device.hostname.toLowerCase() === wanted);
    if (byName) return byName;
  }
  const ip = sender.target_ip ?? "";
  if (ip !== "") return devices.find((device) => device.ip === ip) ?? null;
  return null;
}

export interface Destination {
  address: string;
  destinationId: string;
}

export function resolveDestination(sender: SenderStatus, devices: readonly NetworkDevice[]): Destination | null {
  const manualIp = (sender.target_ip ?? "").trim();
  const found = findTargetDevice(sender, devices);
  const address = sender.use_manual_ip ? manualIp : (found?.ip ?? manualIp);
  const destinationId = sender.target_endpoint_id ?? found?.receivers[0]?.id ?? "";
  return address !== "" && destinationId !== "" ? { address, destinationId } : null;
}

export function deviceLabel(device: AudioDevice): string {
  const name = device.name.toLowerCase();
  if (device.is_loopback && !name.includes("loopback") && !name.includes("monitor")) return `${device.name} (Loopback)`;
  return device.name;
}

// The label of a stream's device: the listed entry with that id, the first entry when the stream
// names none, and no label when the named device is not listed.
export function audioDeviceName(devices: readonly AudioDevice[], id: string | null | undefined): string {
  const entry = id ? devices.find((device) => device.id === id) : devices[0];
  return entry ? deviceLabel(entry) : "";
}

const REMOTE_NEEDS: ReadonlyMap<string, { blocking: boolean; message: (hostname: string) => string }> = new Map([
  [
    "accessibility",
    { blocking: true, message: (h: string) => `On ${h}, turn on “Vendaro remote control” in Accessibility.` },
  ],
  [
    "input",
    { blocking: true, message: (h: string) => `${h} needs a permission before it accepts input. Open Vendaro there to grant it.` },
  ],
  [
    "consent",
    { blocking: true, message: (h: string) => `${h} is waiting for its desktop to allow remote input. Confirm the dialog there.` },
  ],
  ["keyboard", { blocking: false, message: (h: string) => `For typing, select the Vendaro Keyboard on ${h}.` }],
]);

// What another device says it still needs before it can be controlled; unknown tokens give nothing.
export function remoteSetupNotices(device: NetworkDevice): SetupNotice[] {
  const notices: SetupNotice[] = [];
  for (const token of device.input?.needs ?? []) {
    const need = REMOTE_NEEDS.get(token);
    if (need) notices.push({ blocking: need.blocking, message: need.message(device.hostname) });
  }
  return [...notices.filter((n) => n.blocking), ...notices.filter((n) => !n.blocking)];
}
