import type { InputStatus, InputTarget, NetworkDevice, PlatformInfo } from "../types";

export type NoticeKey = "listen" | "input" | "consent" | "capture";
export type NoticeAction = "retry";

export interface SetupNotice {
  key: NoticeKey;
  role: "target" | "host";
  blocking: boolean;
  message: string;
  action?: NoticeAction;
}

export interface RemoteNotice {
  blocking: boolean;
  message: string;
}

export const NOTICE_ACTION_LABELS: Record<NoticeAction, string> = { retry: "Retry" };

function blockingFirst<T extends { blocking: boolean }>(notices: T[]): T[] {
  return [...notices.filter((n) => n.blocking), ...notices.filter((n) => !n.blocking)];
}

export function setupNotices(status: InputStatus | null, platform: PlatformInfo | null): SetupNotice[] {
  if (!status || !platform) return [];
  const notices: SetupNotice[] = [];
  const { receiver, controller, settings } = status;
  if (platform.input_receive && settings.receive_enabled) {
    if (receiver.listen_error) {
      notices.push({ key: "listen", role: "target", blocking: true, message: receiver.listen_error });
    }
    if (receiver.backend_error) {
      notices.push({
        key: "input",
        role: "target",
        blocking: true,
        message: receiver.backend_error,
        action: "retry",
      });
    }
    if (receiver.backend_starting) {
      notices.push({
        key: "consent",
        role: "target",
        blocking: true,
        message: "Waiting for the desktop to allow remote input. Confirm the system dialog if one is open.",
      });
    }
  }
  if (platform.input_host && settings.host_enabled && platform.input_capture && controller.capture_error) {
    notices.push({
      key: "capture",
      role: "host",
      blocking: true,
      message: controller.capture_error,
      action: "retry",
    });
  }
  return blockingFirst(notices);
}

const REMOTE_NOTICES: Record<string, { blocking: boolean; text: (host: string) => string }> = {
  accessibility: {
    blocking: true,
    text: (host) => `On ${host}, turn on “Vendaro remote control” in Accessibility.`,
  },
  input: {
    blocking: true,
    text: (host) => `${host} needs a permission before it accepts input. Open Vendaro there to grant it.`,
  },
  consent: {
    blocking: true,
    text: (host) => `${host} is waiting for its desktop to allow remote input. Confirm the dialog there.`,
  },
  keyboard: { blocking: false, text: (host) => `For typing, select the Vendaro Keyboard on ${host}.` },
};

export function remoteSetupNotices(device: NetworkDevice): RemoteNotice[] {
  const notices: RemoteNotice[] = [];
  for (const token of device.input?.needs ?? []) {
    const entry = Object.prototype.hasOwnProperty.call(REMOTE_NOTICES, token) ? REMOTE_NOTICES[token] : undefined;
    if (entry) notices.push({ blocking: entry.blocking, message: entry.text(device.hostname) });
  }
  return blockingFirst(notices);
}

export function makeId(prefix: string): string {
  const word = new Uint32Array(1);
  // 0 to 4294967294: the largest word is drawn again.
  do crypto.getRandomValues(word);
  while (word[0] === 0xffffffff);
  return `${prefix}-${word[0].toString(16).padStart(8, "0")}`;
}

const KEY_LEFTCTRL = 29;
const KEY_LEFTALT = 56;
// KEY_2 is 3 up to KEY_9 at 10.
const DIGIT_KEYS = [3, 4, 5, 6, 7, 8, 9, 10];

export function defaultTargetHotkey(targets: readonly InputTarget[]): number[] {
  const taken = new Set(targets.map((t) => t.hotkey.join(",")));
  for (const digit of DIGIT_KEYS) {
    const hotkey = [KEY_LEFTCTRL, KEY_LEFTALT, digit];
    if (!taken.has(hotkey.join(","))) return hotkey;
  }
  return [];
}

export function newInputTarget(
  name: string,
  ip: string,
  fingerprint: string | null,
  targets: readonly InputTarget[],
): InputTarget {
  return { id: makeId("kvm"), name, ip, fingerprint, hotkey: defaultTargetHotkey(targets) };
}
