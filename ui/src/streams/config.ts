import type { NetworkDevice, ReceiverConfig, ReceiverStatus, SenderConfig, SenderStatus } from "../types";

export const MAX_VOLUME = 1.5;

// Only configuration keys are sent and saved, in the records' own order.
export function toSenderConfig(sender: SenderConfig | SenderStatus): SenderConfig {
  return {
    id: sender.id,
    label: sender.label,
    target_ip: sender.target_ip,
    target_hostname: sender.target_hostname,
    target_endpoint_id: sender.target_endpoint_id,
    target_endpoint_label: sender.target_endpoint_label,
    input_device_id: sender.input_device_id,
    channels: sender.channels,
    use_manual_ip: sender.use_manual_ip,
    auto_start: sender.auto_start,
    volume: sender.volume,
  };
}

export function toReceiverConfig(receiver: ReceiverConfig | ReceiverStatus): ReceiverConfig {
  return {
    id: receiver.id,
    label: receiver.label,
    output_device_id: receiver.output_device_id,
    auto_start: receiver.auto_start,
    volume: receiver.volume,
  };
}

export function findTargetDevice(
  sender: SenderConfig,
  devices: readonly NetworkDevice[],
): NetworkDevice | null {
  const hostname = sender.target_hostname ?? "";
  if (!sender.use_manual_ip && hostname !== "") {
    const wanted = hostname.toLowerCase();
    const byName = devices.find((d) => d.hostname.toLowerCase() === wanted);
    if (byName) return byName;
  }
  const ip = sender.target_ip ?? "";
  if (ip !== "") return devices.find((d) => d.ip === ip) ?? null;
  return null;
}

export function resolveDestination(
  sender: SenderConfig,
  devices: readonly NetworkDevice[],
): { address: string; destination: string } | null {
  const storedIp = (sender.target_ip ?? "").trim();
  const device = findTargetDevice(sender, devices);
  const address = sender.use_manual_ip ? storedIp : (device?.ip ?? storedIp);
  const destination =
    sender.target_endpoint_id !== null && sender.target_endpoint_id !== undefined
      ? sender.target_endpoint_id
      : (device?.receivers[0]?.id ?? "");
  if (address === "" || destination === "") return null;
  return { address, destination };
}

const IPV4_PART = "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])";
const IPV4 = new RegExp(`^${IPV4_PART}(\\.${IPV4_PART}){3}$`);
const IPV6_CHARS = /^[0-9a-fA-F:]+$/;

export function isValidIpAddress(text: string): boolean {
  const trimmed = text.trim();
  if (trimmed === "") return false;
  if (IPV4.test(trimmed)) return true;
  return trimmed.includes(":") && IPV6_CHARS.test(trimmed);
}

export function isAlreadyRunning(text: string): boolean {
  return text.toLowerCase().includes("already running");
}
