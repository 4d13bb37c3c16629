// A stateful stand-in for the back end: it answers every command the page sends with the
// records and error texts of the real one, logs each call with its arguments, and can fail,
// delay or hold back any answer so tests can reorder them. Vitest installs it as the page's
// bridge; the browser tests call it from an exposed function.
import type {
  AppSettings,
  AudioDevice,
  ConnectedHost,
  InputSettings,
  InputStatus,
  InputTarget,
  NetworkDevice,
  PlatformInfo,
  ReceiverConfig,
  ReceiverStatus,
  SenderConfig,
  SenderRunState,
  SenderStatus,
  StreamInfo,
  TargetStatus,
} from "../types";

export interface Call {
  command: string;
  args: Record<string, unknown>;
  // How many answers had reached the page when this call was made.
  answersBefore: number;
}

export const FAKE_PLATFORM: PlatformInfo = {
  platform: "linux",
  is_desktop: true,
  supports_virtual_mic: false,
  supports_playback_capture: false,
  needs_runtime_permissions: false,
  input_host: true,
  input_capture: true,
  input_receive: true,
};

export const DEFAULT_INPUT_SETTINGS: InputSettings = {
  host_enabled: false,
  receive_enabled: false,
  targets: [],
  local_hotkey: [29, 56, 1],
  cycle_hotkey: [],
  trusted_hosts: [],
  pointer_speed: 1,
  share_clipboard: true,
  portal_restore_token: null,
};

export const FAKE_INPUT_DEVICES: AudioDevice[] = [
  { id: "default", name: "System Default", is_loopback: false },
  { id: "input:Desk Microphone", name: "Desk Microphone", is_loopback: false },
  { id: "wasapi_loopback:Speakers", name: "Speakers (Loopback)", is_loopback: true },
];

export const FAKE_OUTPUT_DEVICES: AudioDevice[] = [
  { id: "default", name: "System Default", is_loopback: false },
  { id: "output:Speakers", name: "Speakers", is_loopback: false },
];

// Another device on the LAN, as discovery hears it: its fingerprint in upper case.
export function remoteDevice(hostname: string, ip: string, fields: Partial<NetworkDevice> = {}): NetworkDevice {
  return {
    ip,
    hostname,
    last_seen: 1_700_000_000_000,
    receivers: [{ id: `rx-${hostname.toLowerCase()}`, label: "Living room" }],
    input: { fingerprint: "A1B2C3D4E5F60718", needs: [] },
    ...fields,
  };
}

export function senderConfig(fields: Partial<SenderConfig> = {}): SenderConfig {
  return {
    id: "tx-1",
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
    ...fields,
  };
}

export function receiverConfig(fields: Partial<ReceiverConfig> = {}): ReceiverConfig {
  return { id: "rx-1", label: "Receiver 1", output_device_id: null, auto_start: false, volume: 1, ...fields };
}

export function senderStatus(fields: Partial<SenderStatus> = {}): SenderStatus {
  return { ...senderConfig(), running: false, status: "idle", last_error: null, ...fields };
}

export function receiverStatus(fields: Partial<ReceiverStatus> = {}): ReceiverStatus {
  return { ...receiverConfig(), running: false, inbound_sessions: 0, inbound_streams: [], latency_ms: 0, ...fields };
}

// An input status with both sides on and working, unless the parts say otherwise.
export function inputStatus(parts: {
  targets?: readonly InputTarget[];
  links?: readonly TargetStatus[];
  active?: string | null;
  hosts?: readonly ConnectedHost[];
  trusted?: readonly { fingerprint: string; name: string }[];
  hostEnabled?: boolean;
  settings?: Partial<InputSettings>;
  fingerprint?: string;
  deviceName?: string;
} = {}): InputStatus {
  return {
    fingerprint: parts.fingerprint ?? "00112233aabbccdd",
    device_name: parts.deviceName ?? "here",
    settings: {
      ...clone(DEFAULT_INPUT_SETTINGS),
      host_enabled: parts.hostEnabled ?? true,
      receive_enabled: true,
      targets: [...(parts.targets ?? [])],
      trusted_hosts: [...(parts.trusted ?? [])],
      ...clone(parts.settings ?? {}),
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

export interface FakeOptions {
  // The stored settings file; a text makes every read fail with it.
  settings?: AppSettings | string;
  platform?: PlatformInfo;
  startOnBoot?: boolean;
  // "missing": the input commands are not there ("Command ... not found"); "unavailable": the
  // input service did not start.
  input?: "present" | "missing" | "unavailable";
  inputSettings?: Partial<InputSettings>;
  networkDevices?: NetworkDevice[];
  thisDevice?: NetworkDevice | null;
  inputDevices?: AudioDevice[];
  outputDevices?: AudioDevice[];
  // Senders and receivers already running in the back end (a reload of the page).
  running?: { senders?: SenderConfig[]; receivers?: ReceiverConfig[] };
}

interface SenderEntry {
  config: SenderConfig;
  state: SenderRunState;
  lastError: string | null;
}

interface ReceiverEntry {
  config: ReceiverConfig;
  running: boolean;
}

type Rule =
  | { kind: "fail"; command: string; text: string; times: number }
  | { kind: "delay"; command: string; ms: number; times: number };

// Answers held back until released, in whatever order the test chooses.
export class Hold {
  private queue: Array<() => void> = [];
  active = true;
  // "release": the back end runs a held call only when it is released, after calls made later
  // that were answered meanwhile, as its blocking pool may.
  constructor(readonly runAt: "call" | "release" = "call") {}

  add(deliver: () => void) {
    this.queue.push(deliver);
  }
  get pending(): number {
    return this.queue.length;
  }
  releaseNext(): void {
    this.queue.shift()?.();
  }
  releaseLast(): void {
    this.queue.pop()?.();
  }
  releaseAll(): void {
    this.active = false;
    const all = this.queue;
    this.queue = [];
    for (const deliver of all) deliver();
  }
}

const clone = <T>(value: T): T => (value === undefined ? value : JSON.parse(JSON.stringify(value)));

const IPV4_PART = "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])";
const IPV4 = new RegExp(`^${IPV4_PART}(\\.${IPV4_PART}){3}$`);

// The back end's address check: the whole text, untrimmed, as IPv4 or RFC 4291 IPv6.
export function parsesAsIp(text: string): boolean {
  if (IPV4.test(text)) return true;
  if (!/^[0-9a-fA-F:.]+$/.test(text)) return false;
  let groups = text.split(":");
  let ipv4Tail = 0;
  const last = groups[groups.length - 1];
  if (last.includes(".")) {
    if (!IPV4.test(last)) return false;
    groups = groups.slice(0, -1);
    ipv4Tail = 2;
  }
  const double = text.indexOf("::");
  if (double !== text.lastIndexOf("::")) return false;
  const valid = (g: string) => /^[0-9a-fA-F]{1,4}$/.test(g);
  if (double >= 0) {
    const [head, tail] = text.split("::");
    const h = head === "" ? [] : head.split(":");
    let t = tail === "" ? [] : tail.split(":");
    if (ipv4Tail) t = t.slice(0, -1);
    return [...h, ...t].every(valid) && h.length + t.length + ipv4Tail < 8;
  }
  return groups.every(valid) && groups.length + ipv4Tail === 8;
}

function randomHex(): string {
  return Math.floor(Math.random() * 0xffffffff).toString(16);
}

function clampVolume(volume: unknown): number {
  const v = typeof volume === "number" && Number.isFinite(volume) ? volume : 1;
  return Math.min(1.5, Math.max(0, v));
}

export class FakeBackend {
  readonly calls: Call[] = [];
  platform: PlatformInfo;
  settingsFile: AppSettings | string;
  // Every `save_settings` that was written, in order.
  readonly writes: AppSettings[] = [];
  startOnBoot: boolean;
  applied = false;
  senders: SenderEntry[] = [];
  receivers: ReceiverEntry[] = [];
  networkDevices: NetworkDevice[];
  thisDevice: NetworkDevice | null;
  inputDevices: AudioDevice[];
  outputDevices: AudioDevice[];
  inputMode: "present" | "missing" | "unavailable";
  input: InputStatus;
  answered = 0;
  // When set, every status read lists the pending pairing requests in another order (turned by
  // one), as the back end may list them in any order.
  shufflePending = false;
  private nextRequestId = 1;
  private rules: Rule[] = [];
  private holds = new Map<string, Hold>();

  readonly bridge = { invoke: (command: string, args?: Record<string, unknown>) => this.invoke(command, args) };

  constructor(options: FakeOptions = {}) {
    this.platform = options.platform ?? FAKE_PLATFORM;
    this.settingsFile = clone(options.settings ?? { senders: [], receivers: [], canvas_layout: {} });
    this.startOnBoot = options.startOnBoot ?? false;
    this.inputMode = options.input ?? "present";
    this.networkDevices = clone(options.networkDevices ?? []);
    this.thisDevice = clone(options.thisDevice === undefined ? null : options.thisDevice);
    this.inputDevices = clone(options.inputDevices ?? FAKE_INPUT_DEVICES);
    this.outputDevices = clone(options.outputDevices ?? FAKE_OUTPUT_DEVICES);
    // The sides follow the settings (applyInput), as the back end's do.
    this.input = inputStatus({
      fingerprint: "0a1b2c3d4e5f6071",
      deviceName: "desk",
      settings: { ...DEFAULT_INPUT_SETTINGS, ...options.inputSettings },
    });
    this.applyInput();
    if (options.running) {
      this.applied = true;
      this.senders = (options.running.senders ?? []).map((c) => ({
        config: clone(c),
        state: "streaming",
        lastError: null,
      }));
      this.receivers = (options.running.receivers ?? []).map((c) => ({ config: clone(c), running: true }));
    }
  }

  // Fault injection: the next `times` calls of `command` fail with `text` (times -1: always).
  fail(command: string, text: string, times = 1): this {
    this.rules.push({ kind: "fail", command, text, times });
    return this;
  }
  // The next `times` answers of `command` come `ms` later (times -1: always).
  delay(command: string, ms: number, times = 1): this {
    this.rules.push({ kind: "delay", command, ms, times });
    return this;
  }
  clearFaults(command?: string): void {
    this.rules = command ? this.rules.filter((r) => r.command !== command) : [];
  }
  // Answers of `command` are held until the test releases them (computed when called, or with
  // "release" when released).
  hold(command: string, runAt: "call" | "release" = "call"): Hold {
    const hold = new Hold(runAt);
    this.holds.set(command, hold);
    return hold;
  }

  // A device asks to control this one; answers the request id.
  addPairingRequest(name: string, fingerprint: string, code: number): number {
    const id = this.nextRequestId++;
    this.input.receiver.pending.push({ id, name, fingerprint, code });
    return id;
  }

  callsOf(command: string): Call[] {
    return this.calls.filter((c) => c.command === command);
  }
  count(command: string): number {
    return this.callsOf(command).length;
  }
  commands(): string[] {
    return this.calls.map((c) => c.command);
  }

  // Test controls of the running streams.
  setSender(id: string, state: SenderRunState, lastError: string | null = null): void {
    const entry = this.senders.find((s) => s.config.id === id);
    if (entry) {
      entry.state = state;
      entry.lastError = lastError;
    }
  }

  invoke(command: string, rawArgs?: Record<string, unknown>): Promise<unknown> {
    const args = clone(rawArgs ?? {});
    this.calls.push({ command, args, answersBefore: this.answered });
    type Outcome = { ok: true; value: unknown } | { ok: false; value: string };
    const run = (): Outcome => {
      const failure = this.take("fail", command);
      if (failure && failure.kind === "fail") return { ok: false, value: failure.text };
      try {
        return { ok: true, value: clone(this.answer(command, args)) };
      } catch (text) {
        return { ok: false, value: String(text) };
      }
    };
    const hold = this.holds.get(command);
    const early = hold?.active && hold.runAt === "release" ? null : run();
    const delay = this.take("delay", command);
    return new Promise((resolve, reject) => {
      const deliver = () => {
        const outcome = early ?? run();
        this.answered += 1;
        if (outcome.ok) resolve(outcome.value);
        else reject(outcome.value);
      };
      const later = hold?.active ? () => hold.add(deliver) : deliver;
      if (delay && delay.kind === "delay") setTimeout(later, delay.ms);
      else if (hold?.active) later();
      else queueMicrotask(deliver);
    });
  }

  private take(kind: Rule["kind"], command: string): Rule | undefined {
    const at = this.rules.findIndex((r) => r.kind === kind && r.command === command);
    if (at < 0) return undefined;
    const rule = this.rules[at];
    if (rule.times > 0 && --rule.times === 0) this.rules.splice(at, 1);
    return rule;
  }

  private answer(command: string, args: Record<string, unknown>): unknown {
    if (command.startsWith("input_") || command === "get_input_status" || command === "set_input_settings") {
      return this.inputCommand(command, args);
    }
    switch (command) {
      case "get_platform_info":
        return this.platform;
      case "get_settings":
        if (typeof this.settingsFile === "string") throw this.settingsFile;
        return this.settingsFile;
      case "save_settings": {
        const settings = required(args, "settings", command) as AppSettings;
        if (settings === null || typeof settings !== "object") {
          throw argError("settings", command, "invalid type: null, expected struct AppSettings");
        }
        const record: AppSettings = {
          senders: (settings.senders ?? []).map((s) => ({ ...senderConfig({ id: `tx-${randomHex()}`, label: "Sender" }), ...s })),
          receivers: (settings.receivers ?? []).map((r) => ({ ...receiverConfig({ id: `rx-${randomHex()}`, label: "Receiver" }), ...r })),
          canvas_layout: Object.fromEntries(Object.entries(settings.canvas_layout ?? {}).sort(([a], [b]) => (a < b ? -1 : 1))),
        };
        this.settingsFile = record;
        this.writes.push(clone(record));
        return null;
      }
      case "get_stream_info":
        return this.streamInfo();
      case "sync_stream_configs": {
        const senders = requiredList(args, "senders", command) as SenderConfig[];
        const receivers = requiredList(args, "receivers", command) as ReceiverConfig[];
        if (!this.applied) {
          this.applied = true;
          this.senders = senders.map((s) => ({
            config: { ...senderConfig({ id: `tx-${randomHex()}`, label: "Sender" }), ...s, volume: clampVolume(s.volume) },
            state: "idle",
            lastError: null,
          }));
          // The back end keeps a receiver's volume as given here; it is limited where it is played.
          this.receivers = receivers.map((r) => ({
            config: { ...receiverConfig({ id: `rx-${randomHex()}`, label: "Receiver" }), ...r },
            running: false,
          }));
        }
        return this.streamInfo();
      }
      case "add_sender": {
        const config = senderConfig({ id: `tx-${randomHex()}`, label: nextLabel("Sender", this.senders.map((s) => s.config.label)) });
        this.senders.push({ config, state: "idle", lastError: null });
        return this.senderAnswer(this.senders[this.senders.length - 1]);
      }
      case "update_sender": {
        const given = required(args, "config", command) as SenderConfig;
        const config = { ...senderConfig({ id: `tx-${randomHex()}`, label: "Sender" }), ...given };
        const entry = this.senders.find((s) => s.config.id === config.id);
        if (!entry) throw `Unknown sender: ${config.id}`;
        if (entry.state !== "idle") {
          const keys = ["target_ip", "target_endpoint_id", "input_device_id", "channels", "use_manual_ip"] as const;
          if (keys.some((k) => entry.config[k] !== config[k])) {
            throw "Stop the sender before changing its target, input device or channels";
          }
        }
        entry.config = { ...config, volume: clampVolume(config.volume) };
        return this.senderAnswer(entry);
      }
      case "remove_sender": {
        const id = requiredText(args, "id", command);
        this.senders = this.senders.filter((s) => s.config.id !== id);
        return null;
      }
      case "start_sender": {
        const id = requiredText(args, "id", command);
        const targetIp = requiredText(args, "targetIp", command);
        const destination = requiredText(args, "destinationId", command).trim();
        const deviceId = optionalText(args, "deviceId", command);
        if (!parsesAsIp(targetIp)) throw `Invalid IP address: ${targetIp}`;
        if (destination === "") throw "Select a destination receiver on the remote device";
        const entry = this.senders.find((s) => s.config.id === id);
        if (!entry) throw `Unknown sender: ${id}`;
        entry.config.target_ip = targetIp;
        entry.config.target_endpoint_id = destination;
        if (deviceId !== null) entry.config.input_device_id = deviceId;
        if (entry.state !== "idle") throw "Sender is already running";
        entry.state = "connecting";
        entry.lastError = null;
        return `Connecting to ${targetIp}`;
      }
      case "stop_sender": {
        const id = requiredText(args, "id", command);
        const entry = this.senders.find((s) => s.config.id === id);
        if (!entry) throw `Unknown sender: ${id}`;
        if (entry.state === "idle" && entry.lastError === null) throw "Sender is not running";
        entry.state = "idle";
        return "Sender stopped";
      }
      case "add_receiver": {
        const deviceId = optionalText(args, "deviceId", command);
        const config = receiverConfig({
          id: `rx-${randomHex()}`,
          label: nextLabel("Receiver", this.receivers.map((r) => r.config.label)),
          output_device_id: deviceId,
        });
        this.receivers.push({ config, running: false });
        return this.receiverAnswer(this.receivers[this.receivers.length - 1]);
      }
      case "update_receiver": {
        const given = required(args, "config", command) as ReceiverConfig;
        const config = { ...receiverConfig({ id: `rx-${randomHex()}`, label: "Receiver" }), ...given };
        config.volume = clampVolume(config.volume);
        const entry = this.receivers.find((r) => r.config.id === config.id);
        if (!entry) throw `Unknown receiver: ${config.id}`;
        if (entry.running && entry.config.output_device_id !== config.output_device_id) {
          throw "Stop the receiver before changing its output device";
        }
        entry.config = config;
        return this.receiverAnswer(entry);
      }
      case "remove_receiver": {
        const id = requiredText(args, "id", command);
        this.receivers = this.receivers.filter((r) => r.config.id !== id);
        return null;
      }
      case "start_receiver": {
        const id = requiredText(args, "id", command);
        const entry = this.receivers.find((r) => r.config.id === id);
        if (!entry) throw `Unknown receiver: ${id}`;
        if (entry.running) throw "Receiver is already running";
        entry.running = true;
        return "Receiver started";
      }
      case "stop_receiver": {
        const id = requiredText(args, "id", command);
        const entry = this.receivers.find((r) => r.config.id === id);
        if (!entry) throw `Unknown receiver: ${id}`;
        if (!entry.running) throw "Receiver is not running";
        entry.running = false;
        return "Receiver stopped";
      }
      case "get_input_devices":
        return this.inputDevices;
      case "get_output_devices":
        return this.outputDevices;
      case "get_network_devices":
        return this.networkDevices;
      case "get_this_device":
        return this.thisDevice;
      case "get_virtual_mic_status":
        return {
          is_active: false,
          sink_name: null,
          source_name: null,
          display_name: "Vendaro Virtual Microphone (not supported)",
          is_default: false,
        };
      case "get_virtual_mic_device_id":
        return null;
      case "destroy_virtual_mic":
        return null;
      case "create_virtual_mic":
        throw "Virtual microphone is not supported on this platform or build";
      case "set_virtual_mic_as_default":
        throw "Setting default input device is not supported on this platform";
      case "plugin:autostart|is_enabled":
        return this.startOnBoot;
      case "plugin:autostart|enable":
        this.startOnBoot = true;
        return null;
      case "plugin:autostart|disable":
        this.startOnBoot = false;
        return null;
      default:
        throw `Command ${command} not found`;
    }
  }

  private inputCommand(command: string, args: Record<string, unknown>): unknown {
    const known = [
      "get_input_status",
      "set_input_settings",
      "input_set_active",
      "input_confirm_target",
      "input_decide_pairing",
      "input_release_control",
      "input_forget_host",
      "input_retry_backends",
      "input_send_key",
      "input_send_button",
      "input_send_motion",
      "input_send_scroll",
      "input_send_text",
      "input_setup_install",
    ];
    if (!known.includes(command) || this.inputMode === "missing") throw `Command ${command} not found`;
    if (command === "input_setup_install") throw "Nothing to set up on this platform";
    if (command.startsWith("input_send_")) return null;
    if (this.inputMode === "unavailable") throw "Keyboard/mouse sharing is unavailable on this device";
    const settings = this.input.settings;
    switch (command) {
      case "get_input_status": {
        const pending = this.input.receiver.pending;
        if (this.shufflePending && pending.length > 1) pending.push(pending.shift()!);
        return this.input;
      }
      case "set_input_settings": {
        const given = required(args, "settings", command) as Partial<InputSettings>;
        const next: InputSettings = { ...clone(DEFAULT_INPUT_SETTINGS), ...given };
        const speed = Number.isFinite(next.pointer_speed) ? next.pointer_speed : 1;
        next.pointer_speed = Math.min(5, Math.max(0.1, speed));
        if (next.local_hotkey.length === 0) next.local_hotkey = [29, 56, 1];
        next.targets = next.targets.map((t) => {
          const stored = settings.targets.find((s) => s.id === t.id);
          const fingerprint = t.fingerprint ?? stored?.fingerprint ?? null;
          const confirmed = !!stored && stored.confirmed === true && (stored.fingerprint ?? null) === fingerprint;
          const hotkey = t.hotkey.filter((code, i) => i === 0 || code !== t.hotkey[i - 1]);
          return { id: t.id, name: t.name, ip: t.ip, fingerprint, hotkey, confirmed } as InputTarget;
        });
        next.trusted_hosts = settings.trusted_hosts;
        next.portal_restore_token = settings.portal_restore_token;
        this.input.settings = next;
        this.applyInput();
        return this.input;
      }
      case "input_set_active": {
        const target = optionalText(args, "target", command);
        if (!settings.host_enabled) throw "Enable “Control other devices” first";
        if (target !== null) {
          const status = this.input.controller.targets.find((t) => t.id === target);
          if (!status || status.state !== "connected") throw "That device is not connected";
        }
        this.input.controller.active = target;
        return null;
      }
      case "input_confirm_target": {
        const target = requiredText(args, "target", command);
        const code = required(args, "code", command);
        const matches = required(args, "matches", command);
        if (matches) {
          const status = this.input.controller.targets.find((t) => t.id === target);
          if (!status) throw "That device isn't connecting";
          if (!status.needs_confirmation || status.pairing_code !== code) {
            throw "That code is out of date; compare the one shown now";
          }
          status.needs_confirmation = false;
          status.state = "connected";
          const stored = settings.targets.find((t) => t.id === target);
          if (stored) stored.confirmed = true;
        } else {
          settings.targets = settings.targets.filter((t) => t.id !== target);
          this.applyInput();
        }
        return null;
      }
      case "input_decide_pairing": {
        const id = required(args, "requestId", command);
        const before = this.input.receiver.pending.length;
        this.input.receiver.pending = this.input.receiver.pending.filter((p) => p.id !== id);
        if (this.input.receiver.pending.length === before) throw "That pairing request is gone";
        return null;
      }
      case "input_release_control": {
        const host = this.input.receiver.hosts.find((h) => h.controlling);
        if (!host) throw "No device is controlling this one";
        host.controlling = false;
        return null;
      }
      case "input_forget_host": {
        const fingerprint = requiredText(args, "fingerprint", command).toLowerCase();
        settings.trusted_hosts = settings.trusted_hosts.filter((h) => h.fingerprint.toLowerCase() !== fingerprint);
        this.input.receiver.hosts = this.input.receiver.hosts.filter((h) => h.fingerprint.toLowerCase() !== fingerprint);
        return null;
      }
      case "input_retry_backends":
        this.input.controller.capture_error = null;
        return null;
    }
    return null;
  }

  private applyInput(): void {
    const s = this.input.settings;
    this.input.controller.enabled = s.host_enabled;
    this.input.controller.capture_backend = s.host_enabled ? "X11" : null;
    const previous = this.input.controller.targets;
    this.input.controller.targets = s.host_enabled
      ? s.targets.map(
          (t) =>
            previous.find((p) => p.id === t.id) ?? {
              id: t.id,
              name: t.name,
              ip: t.ip,
              state: "connecting",
              pairing_code: null,
              needs_confirmation: false,
              error: null,
            },
        )
      : [];
    this.input.receiver.enabled = s.receive_enabled;
    this.input.receiver.listening = s.receive_enabled;
    this.input.receiver.backend = s.receive_enabled ? "XTest" : null;
  }

  private senderAnswer(entry: SenderEntry): SenderStatus {
    return {
      ...entry.config,
      running: entry.state !== "idle",
      status: entry.state,
      last_error: entry.lastError,
    };
  }

  private receiverAnswer(entry: ReceiverEntry): ReceiverStatus {
    return { ...entry.config, running: entry.running, inbound_sessions: 0, inbound_streams: [], latency_ms: 0 };
  }

  streamInfo(): StreamInfo {
    const anyReceiver = this.receivers.some((r) => r.running);
    return {
      senders: this.senders.map((s) => this.senderAnswer(s)),
      receivers: this.receivers.map((r) => this.receiverAnswer(r)),
      inbound_sessions: 0,
      latency_ms: anyReceiver ? 20 : 0,
      any_sender_running: this.senders.some((s) => s.state !== "idle"),
      any_receiver_running: anyReceiver,
    };
  }
}

function nextLabel(prefix: string, labels: string[]): string {
  for (let n = 1; ; n += 1) {
    const label = `${prefix} ${n}`;
    if (!labels.includes(label)) return label;
  }
}

function argError(key: string, command: string, detail: string): string {
  return `invalid args \`${key}\` for command \`${command}\`: ${detail}`;
}

function required(args: Record<string, unknown>, key: string, command: string): unknown {
  if (!(key in args)) throw argError(key, command, `command ${command} missing required key ${key}`);
  return args[key];
}

function requiredText(args: Record<string, unknown>, key: string, command: string): string {
  const value = required(args, key, command);
  if (typeof value !== "string") throw argError(key, command, `invalid type: ${describe(value)}, expected a string`);
  return value;
}

function optionalText(args: Record<string, unknown>, key: string, command: string): string | null {
  const value = args[key];
  if (value === undefined || value === null) return null;
  if (typeof value !== "string") throw argError(key, command, `invalid type: ${describe(value)}, expected a string`);
  return value;
}

function requiredList(args: Record<string, unknown>, key: string, command: string): unknown[] {
  const value = required(args, key, command);
  if (!Array.isArray(value)) throw argError(key, command, `invalid type: ${describe(value)}, expected a sequence`);
  return value;
}

function describe(value: unknown): string {
  if (value === null) return "null";
  if (typeof value === "boolean") return `boolean \`${value}\``;
  if (typeof value === "number") return Number.isInteger(value) ? `integer \`${value}\`` : `floating point \`${value}\``;
  if (typeof value === "string") return `string "${value}"`;
  if (Array.isArray(value)) return "sequence";
  return "map";
}
