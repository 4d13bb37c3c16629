import { act, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { App, BOOTSTRAP_RETRY_MS } from "./App";
import { sendFirstRequests } from "./api/firstRequests";
import type { DeviceCanvasProps } from "./components/DeviceCanvas";
import { SETTINGS_RETRY_MS } from "./hooks/useSettings";
import { FakeBackend, receiverConfig, remoteDevice, senderConfig, type FakeOptions, type Hold } from "./testing/fakeBackend";
import { mountPage, pageTestHooks, settle, toast } from "./testing/pageTest";
import type { AppSettings } from "./types";

const canvas = vi.hoisted(() => ({ props: null as DeviceCanvasProps | null }));
vi.mock("./components/DeviceCanvas", () => ({
  DeviceCanvas: (props: DeviceCanvasProps) => {
    canvas.props = props;
    return null;
  },
}));

const props = () => canvas.props!;

const STORED: AppSettings = {
  senders: [
    senderConfig({ id: "tx-a", label: "Kitchen", target_ip: "10.0.0.5", target_hostname: "desk", target_endpoint_id: "rx-desk", volume: 0.8 }),
    senderConfig({ id: "tx-b", label: "", use_manual_ip: true, target_ip: "10.0.0.9", target_endpoint_id: "rx-9", input_device_id: "input:Desk Microphone" }),
  ],
  receivers: [receiverConfig({ id: "rx-a", label: "Speakers", output_device_id: "output:Speakers", volume: 1.25 })],
  canvas_layout: { self: { x: 0, y: 0 }, "tx-a": { x: -320, y: 40 } },
};

const start = (options: FakeOptions = {}) => mountPage({ settings: STORED, ...options });

pageTestHooks(() => {
  canvas.props = null;
});

describe("start-up", () => {
  it("sends every first request before any answer, then hands the stored lists over and saves them", async () => {
    const fake = start();
    const first = [
      "get_platform_info",
      "get_settings",
      "get_stream_info",
      "get_input_status",
      "get_network_devices",
      "get_this_device",
      "get_input_devices",
      "get_output_devices",
    ];
    expect(fake.commands()).toEqual(first);
    expect(fake.calls.every((c) => c.answersBefore === 0)).toBe(true);
    await settle();
    expect(fake.commands().slice(first.length)).toEqual(["plugin:autostart|is_enabled", "sync_stream_configs", "save_settings"]);
    expect(fake.count("get_platform_info")).toBe(1);
    expect(JSON.stringify(fake.callsOf("sync_stream_configs")[0].args)).toBe(
      JSON.stringify({ senders: STORED.senders, receivers: STORED.receivers }),
    );
    // The records' keys in their own order, and the layout kept.
    expect(JSON.stringify(fake.callsOf("save_settings")[0].args.settings)).toBe(JSON.stringify(STORED));
    expect(JSON.stringify(fake.settingsFile)).toBe(JSON.stringify(STORED));
    expect(toast()).toBeNull();
  });

  it("hands the stored lists over and saves them though a later poll came back first", async () => {
    let sync!: Hold;
    const fake = mountPage({ settings: STORED }, (f) => {
      sync = f.hold("sync_stream_configs", "release");
    });
    await settle();
    expect(fake.count("sync_stream_configs")).toBe(1);
    // The back end runs a poll sent after the hand-over first: it still holds no streams.
    await settle(1000);
    expect(fake.count("get_stream_info")).toBe(2);
    expect(fake.writes).toEqual([]);
    sync.releaseAll();
    await settle();
    expect(fake.writes).toEqual([STORED]);
    expect(props().senders.map((s) => s.id)).toEqual(["tx-a", "tx-b"]);
    await settle(1000);
    expect(fake.writes).toEqual([STORED]);
  });

  it("after a reload saves what the back end runs, not the file", async () => {
    const running = senderConfig({ id: "tx-live", label: "Live" });
    const fake = start({ running: { senders: [running] } });
    await settle();
    expect(fake.writes).toHaveLength(1);
    expect(fake.writes[0].senders).toEqual([running]);
    expect(fake.writes[0].canvas_layout).toEqual(STORED.canvas_layout);
  });
});

describe("first answers that came before the page mounted", () => {
  it("are held in the render that mounts the page, and no first request goes out twice", async () => {
    const desk = remoteDevice("Desk", "10.0.0.5");
    const fake = new FakeBackend({ settings: STORED, networkDevices: [desk] });
    window.__VENDARO_BRIDGE__ = fake.bridge;
    sendFirstRequests();
    await settle();
    const sent = fake.commands();
    render(<App />);
    // Before any answer or timer after the mount.
    expect(props().networkDevices).toEqual([desk]);
    expect(props().layout).toEqual(STORED.canvas_layout);
    expect(props().platform?.platform).toBe("linux");
    expect(props().input?.settings).toBeTruthy();
    expect(props().inputDevices.length).toBeGreaterThan(0);
    expect(fake.commands()).toEqual(sent);
    await settle();
    expect(fake.commands().slice(sent.length)).toEqual(["plugin:autostart|is_enabled", "sync_stream_configs", "save_settings"]);
    // The polls go on from the mount at their own pace.
    await settle(1000);
    for (const command of ["get_stream_info", "get_input_status", "get_network_devices", "get_this_device"])
      expect(fake.count(command), command).toBe(2);
    expect(fake.count("get_input_devices")).toBe(1);
    await settle(1000);
    expect(fake.count("get_input_devices")).toBe(2);
    expect(fake.count("get_platform_info")).toBe(1);
    expect(toast()).toBeNull();
  });
});

describe("a failed start-up read", () => {
  const SETTINGS_FAILURE = "Failed to read settings: Is a directory (os error 21)";
  const dismiss = () => act(() => screen.getByRole("button", { name: "Dismiss" }).click());
  it.each([
    { row: "settings read", command: "get_settings", text: SETTINGS_FAILURE, times: 2, savesAtOnce: false, retryMs: SETTINGS_RETRY_MS },
    { row: "platform read", command: "get_platform_info", text: "Lock error: poisoned lock: another task failed inside", times: 1, savesAtOnce: true, retryMs: 0 },
    { row: "start-at-login read", command: "plugin:autostart|is_enabled", text: "Failed to read the autostart entry: Is a directory (os error 21)", times: 1, savesAtOnce: true, retryMs: 0 },
    { row: "sync", command: "sync_stream_configs", text: "Lock error: poisoned lock: another task failed inside", times: 2, savesAtOnce: false, retryMs: BOOTSTRAP_RETRY_MS },
  ])("$row: shows its text, never saves over the file, applies the streams once a read succeeds", async (row) => {
    const other = "Failed to read settings: Permission denied (os error 13)";
    const fake = mountPage({ settings: STORED }, (f) => {
      f.fail(row.command, row.text, row.times);
      if (!row.savesAtOnce) f.fail(row.command, other, 1);
    });
    await settle();
    expect(toast()).toBe(row.text);
    expect(props().startOnBoot).toBe(false);
    if (!row.savesAtOnce) {
      expect(fake.count("save_settings")).toBe(0);
      expect(fake.applied && row.command !== "sync_stream_configs").toBe(false);
      // Moving a node meanwhile writes nothing; adding a stream is refused with that text at
      // once, not held back to go out later.
      await dismiss();
      if (row.command === "get_settings") props().onLayoutChange({ self: { x: 9, y: 9 } });
      expect(await act(() => props().onAddSender())).toBeUndefined();
      expect(toast()).toBe(row.text);
      await dismiss();
      // The same failure again leaves the toast dismissed; another one shows.
      await settle(row.retryMs);
      expect(fake.count(row.command)).toBe(2);
      expect(toast()).toBeNull();
      await settle(row.retryMs);
      expect(fake.count(row.command)).toBe(3);
      expect(toast()).toBe(other);
      expect(await act(() => props().onAddSender())).toBeUndefined();
      expect(toast()).toBe(other);
      expect(fake.count("save_settings")).toBe(0);
      expect(fake.count("add_sender")).toBe(0);
      expect(JSON.stringify(fake.settingsFile)).toBe(JSON.stringify(STORED));
      await settle(row.retryMs);
      expect(fake.writes.length).toBeGreaterThan(0);
      expect(fake.writes[0]).toEqual(STORED);
      await settle();
      expect(fake.count("add_sender")).toBe(0);
      // Once the stored streams are in, an add goes out and keeps them.
      await act(() => props().onAddSender());
      expect(fake.count("add_sender")).toBe(1);
      const last = fake.writes[fake.writes.length - 1];
      expect(last.senders.slice(0, 2)).toEqual(STORED.senders);
      expect(last.senders).toHaveLength(3);
      expect(last.receivers).toEqual(STORED.receivers);
    } else {
      expect(fake.writes).toEqual([STORED]);
    }
    const sync = fake.callsOf("sync_stream_configs").slice(-1)[0];
    expect(sync.args).toEqual({ senders: STORED.senders, receivers: STORED.receivers });
    expect(props().senders.slice(0, 2).map((s) => s.id)).toEqual(["tx-a", "tx-b"]);
  });

  it("refuses a change made while the first read is still out once that read fails", async () => {
    let read!: Hold;
    const fake = mountPage({ settings: STORED }, (f) => {
      f.fail("get_settings", SETTINGS_FAILURE, 1);
      read = f.hold("get_settings");
    });
    await settle();
    let added: unknown = "pending";
    void props().onAddSender().then((answer) => (added = answer));
    await settle();
    expect(added).toBe("pending");
    read.releaseAll();
    await settle();
    expect(added).toBeUndefined();
    expect(toast()).toBe(SETTINGS_FAILURE);
    await settle(SETTINGS_RETRY_MS);
    await settle();
    expect(fake.writes[0]).toEqual(STORED);
    expect(fake.count("add_sender")).toBe(0);
  });

  it("keeps the settings when only start at login fails and shows that text", async () => {
    const fake = start({ startOnBoot: true });
    fake.fail("plugin:autostart|is_enabled", "denied");
    await settle();
    expect(props().layout).toEqual(STORED.canvas_layout);
  });
});

describe("polls", () => {
  it.each([
    ["get_stream_info", 1000],
    ["get_input_status", 1000],
    ["get_network_devices", 1000],
    ["get_this_device", 1000],
    ["get_input_devices", 2000],
    ["get_output_devices", 2000],
  ])("%s repeats every %d ms", async (command, interval) => {
    const fake = start();
    await settle();
    const base = fake.count(command);
    await settle(interval - 1);
    expect(fake.count(command)).toBe(base);
    await settle(1);
    expect(fake.count(command)).toBe(base + 1);
    await settle(interval * 3);
    expect(fake.count(command)).toBe(base + 4);
  });

  it.each([
    ["get_network_devices", 1000],
    ["get_stream_info", 1000],
    ["get_input_status", 1000],
    ["get_input_devices", 2000],
    ["get_output_devices", 2000],
  ])("times %s from the early requests, when the page mounts later", async (command, interval) => {
    const fake = new FakeBackend({ settings: STORED });
    window.__VENDARO_BRIDGE__ = fake.bridge;
    sendFirstRequests();
    await settle(150);
    render(<App />);
    await settle(interval - 151);
    expect(fake.count(command)).toBe(1);
    await settle(1);
    expect(fake.count(command)).toBe(2);
    await settle(interval - 1);
    expect(fake.count(command)).toBe(2);
    await settle(1);
    expect(fake.count(command)).toBe(3);
  });

  it("skips a tick while the previous request of that poll is in flight", async () => {
    const fake = start();
    await settle();
    const held = fake.hold("get_stream_info");
    await settle(5000);
    expect(fake.count("get_stream_info")).toBe(2);
    expect(held.pending).toBe(1);
    held.releaseAll();
    await settle(1000);
    expect(fake.count("get_stream_info")).toBe(3);
  });

  it("reads no capture devices while a sender runs, and again 2000 ms after it stops", async () => {
    const fake = start({ running: { senders: [senderConfig({ id: "tx-live" })] } });
    await settle();
    expect(fake.count("get_input_devices")).toBe(1);
    await settle(6000);
    expect(fake.count("get_input_devices")).toBe(1);
    expect(fake.count("get_output_devices")).toBe(4);
    await act(() => props().onToggleSender("tx-live"));
    expect(fake.callsOf("stop_sender")[0].args).toEqual({ id: "tx-live" });
    await settle(1999);
    expect(fake.count("get_input_devices")).toBe(1);
    await settle(1);
    expect(fake.count("get_input_devices")).toBe(2);
  });

  it("keeps the held device list when only last_seen changes", async () => {
    const desk = remoteDevice("desk", "10.0.0.5");
    const fake = start({ networkDevices: [desk] });
    await settle();
    const held = props().networkDevices;
    fake.networkDevices = [{ ...desk, last_seen: desk.last_seen + 900 }];
    await settle(1000);
    expect(props().networkDevices).toBe(held);
    fake.networkDevices = [{ ...desk, hostname: "loft" }];
    await settle(1000);
    expect(props().networkDevices[0].hostname).toBe("loft");
  });
});

describe("input settings", () => {
  it("a poll sent before a patch and answered after it changes nothing", async () => {
    const fake = start();
    await settle();
    const held = fake.hold("get_input_status");
    await settle(1000);
    expect(held.pending).toBe(1);
    await act(() => props().onPatchInput({ host_enabled: true }));
    expect(props().input?.settings.host_enabled).toBe(true);
    held.releaseAll();
    await settle();
    expect(props().input?.settings.host_enabled).toBe(true);
  });

  it("two quick patches both reach the back end, the second carrying the first", async () => {
    const fake = start();
    await settle();
    const held = fake.hold("set_input_settings");
    void props().onPatchInput({ host_enabled: true });
    void props().onPatchInput({ receive_enabled: true });
    await settle();
    const sent = fake.callsOf("set_input_settings").map((c) => c.args.settings as Record<string, unknown>);
    expect(sent.map((s) => [s.host_enabled, s.receive_enabled])).toEqual([
      [true, false],
      [true, true],
    ]);
    // The answers come in the other order: the newer one is kept.
    held.releaseLast();
    held.releaseAll();
    await settle();
    expect(props().input?.settings.host_enabled).toBe(true);
    expect(props().input?.settings.receive_enabled).toBe(true);
    await settle(1000);
    expect(fake.input.settings.receive_enabled).toBe(true);
  });

  it("a failed patch shows the back end's text and the next status turns the switch back", async () => {
    const fake = start();
    await settle();
    fake.fail("set_input_settings", "Lock error: poisoned lock: another task failed inside");
    await act(() => props().onPatchInput({ host_enabled: true }));
    expect(toast()).toBe("Lock error: poisoned lock: another task failed inside");
    await settle(1000);
    expect(props().input?.settings.host_enabled).toBe(false);
  });

  it("without an input service shows no input status and no toast", async () => {
    start({ input: "missing" });
    await settle(2000);
    expect(props().input).toBeNull();
    expect(toast()).toBeNull();
  });

  it("names a target whose codes did not match as it was named before", async () => {
    const fake = start({ inputSettings: { host_enabled: true, targets: [{ id: "kvm-1", name: "Loft", ip: "10.0.0.6", fingerprint: null, hotkey: [] }] } });
    await settle();
    await act(() => props().onConfirmTarget("kvm-1", 123456, false));
    expect(toast()).toBe("Removed Loft: the codes didn't match, so another device may have answered in its place.");
    expect(fake.input.settings.targets).toEqual([]);
    await act(() => props().onConfirmTarget("kvm-9", 1, false));
    expect(toast()).toMatch(/^Removed That device:/);
  });
});

describe("toggleSender", () => {
  const manual = (ip: string) => senderConfig({ id: "tx-m", label: "Manual", use_manual_ip: true, target_ip: ip, target_endpoint_id: "rx-9" });
  it.each([
    ["no address", senderConfig({ id: "tx-m" }), [], "Choose a device to send to, or enter its IP address."],
    ["a manual address with a leading zero", manual("192.168.01.20"), [], '"192.168.01.20" isn\'t a valid IPv4 or IPv6 address.'],
    ["no destination", senderConfig({ id: "tx-m", target_ip: "10.0.0.5" }), [], "Choose a receiver on the other device (start one there first)."],
    ["an address the back end refuses", senderConfig({ id: "tx-m", target_ip: "10.0.0.300", target_endpoint_id: "rx-1" }), [{ id: "tx-m", targetIp: "10.0.0.300", destinationId: "rx-1", deviceId: null }], "Invalid IP address: 10.0.0.300"],
    ["a trimmed manual address", { ...manual(" 10.0.0.9 "), input_device_id: "input:Desk Microphone" }, [{ id: "tx-m", targetIp: "10.0.0.9", destinationId: "rx-9", deviceId: "input:Desk Microphone" }], null],
  ])("with %s", async (_name, sender, starts, message) => {
    const fake = start({ settings: { senders: [sender], receivers: [], canvas_layout: {} } });
    await settle();
    const polls = fake.count("get_stream_info");
    await act(() => props().onToggleSender("tx-m"));
    expect(fake.callsOf("start_sender").map((c) => c.args)).toEqual(starts);
    expect(toast()).toBe(message);
    expect(fake.count("get_stream_info")).toBe(polls + 1);
    expect(props().loadingIds["tx-m"]).toBe(false);
  });

  it("uses the address and destination it is given", async () => {
    const fake = start({ settings: { senders: [senderConfig({ id: "tx-m" })], receivers: [], canvas_layout: {} } });
    await settle();
    await act(() => props().onToggleSender("tx-m", "10.0.0.7", "rx-7"));
    expect(fake.callsOf("start_sender")[0].args).toEqual({ id: "tx-m", targetIp: "10.0.0.7", destinationId: "rx-7", deviceId: null });
    expect(props().senders[0].status).toBe("connecting");
  });

  it("toggles a receiver on and off with a refresh after each", async () => {
    const fake = start();
    await settle();
    await act(() => props().onToggleReceiver("rx-a"));
    expect(props().receivers[0].running).toBe(true);
    await act(() => props().onToggleReceiver("rx-a"));
    expect(fake.commands().filter((c) => c.endsWith("_receiver"))).toEqual(["start_receiver", "stop_receiver"]);
    expect(props().receivers[0].running).toBe(false);
  });
});

describe("sender errors", () => {
  it("shows each distinct error once, again after a clean poll or a start", async () => {
    const fake = start();
    await settle();
    const dismiss = () => act(() => screen.getByRole("button", { name: "Dismiss" }).click());
    fake.setSender("tx-a", "idle", "Connection refused");
    await settle(1000);
    expect(toast()).toBe("Kitchen: Connection refused");
    await dismiss();
    await settle(3000);
    expect(toast()).toBeNull();
    fake.setSender("tx-a", "idle", null);
    await settle(1000);
    fake.setSender("tx-a", "idle", "Connection refused");
    await settle(1000);
    expect(toast()).toBe("Kitchen: Connection refused");
    await dismiss();
    fake.setSender("tx-b", "idle", "Device gone");
    await settle(1000);
    expect(toast()).toBe("Sender: Device gone");
    await dismiss();
    // A start forgets the shown error: the same failure shows again.
    await act(() => props().onToggleSender("tx-b"));
    fake.setSender("tx-b", "idle", "Device gone");
    await settle(1000);
    expect(toast()).toBe("Sender: Device gone");
  });
});

describe("auto-start", () => {
  const auto = (fields: Parameters<typeof senderConfig>[0]) => senderConfig({ auto_start: true, ...fields });

  it("starts receivers first, waits for a host, and reports a sender with nowhere to go", async () => {
    const fake = start({
      settings: {
        senders: [
          auto({ id: "tx-1", label: "Late", target_hostname: "loft" }),
          auto({ id: "tx-2", label: "", target_hostname: "attic" }),
          auto({ id: "tx-3", label: "Manual", use_manual_ip: true, target_ip: "10.0.0.9", target_endpoint_id: "rx-9" }),
        ],
        receivers: [receiverConfig({ id: "rx-1", auto_start: true }), receiverConfig({ id: "rx-2" })],
        canvas_layout: {},
      },
    });
    await settle();
    expect(fake.callsOf("start_receiver").map((c) => c.args.id)).toEqual(["rx-1"]);
    expect(fake.count("start_sender")).toBe(0);
    await settle(3000);
    fake.networkDevices = [remoteDevice("Loft", "10.0.0.6")];
    // The next network poll (at 4000 ms) brings it; the next check after that starts it.
    await settle(1500);
    expect(fake.callsOf("start_sender").map((c) => c.args)).toEqual([
      { id: "tx-1", targetIp: "10.0.0.6", destinationId: "rx-loft", deviceId: null },
    ]);
    // The next sender's host never appears: it waits 8000 ms from then.
    await settle(7400);
    expect(fake.count("start_sender")).toBe(1);
    await settle(1100);
    expect(toast()).toBe("A sender starts automatically, but has no device and receiver to send to.");
    expect(fake.callsOf("start_sender").map((c) => c.args.id)).toEqual(["tx-1", "tx-3"]);
    const order = fake.commands().filter((c) => c === "start_receiver" || c === "start_sender");
    expect(order[0]).toBe("start_receiver");
  });

  it("names a sender with nowhere to go by its label, without waiting when it has no host name", async () => {
    const fake = start({
      settings: { senders: [auto({ id: "tx-1", label: "Porch", target_ip: "10.0.0.8" })], receivers: [], canvas_layout: {} },
    });
    await settle();
    expect(toast()).toBe("Porch starts automatically, but has no device and receiver to send to.");
    expect(fake.count("start_sender")).toBe(0);
  });

  it("a pass cut short by a list becoming ready runs again without starting anything twice", async () => {
    let inputs!: Hold;
    let starts!: Hold;
    const fake = mountPage(
      { settings: { senders: [], receivers: [receiverConfig({ id: "rx-1", auto_start: true }), receiverConfig({ id: "rx-2", auto_start: true })], canvas_layout: {} } },
      (f) => {
        inputs = f.hold("get_input_devices");
        starts = f.hold("start_receiver");
      },
    );
    await settle();
    expect(starts.pending).toBe(1);
    // The capture list arrives while the first start is in flight: the pass stops there.
    inputs.releaseAll();
    await settle();
    starts.releaseAll();
    await settle();
    await settle();
    expect(fake.receivers.map((r) => r.running)).toEqual([true, true]);
    expect(fake.callsOf("start_receiver").map((c) => c.args.id)).toEqual(["rx-1", "rx-1", "rx-2"]);
    expect(toast()).toBeNull();
  });

  it("skips running streams after a reload and says nothing about already running ones", async () => {
    const fake = start({
      settings: { senders: [], receivers: [receiverConfig({ id: "rx-1", auto_start: true }), receiverConfig({ id: "rx-2", auto_start: true })], canvas_layout: {} },
      running: { receivers: [receiverConfig({ id: "rx-1", auto_start: true }), receiverConfig({ id: "rx-2", auto_start: true })] },
    });
    fake.receivers[1].running = false;
    fake.fail("start_receiver", "Receiver is already running");
    await settle();
    expect(fake.callsOf("start_receiver").map((c) => c.args.id)).toEqual(["rx-2"]);
    expect(toast()).toBeNull();
  });

  it("shows other failures and goes on with the next stream", async () => {
    const fake = start({
      settings: { senders: [], receivers: [receiverConfig({ id: "rx-1", auto_start: true }), receiverConfig({ id: "rx-2", auto_start: true })], canvas_layout: {} },
    });
    fake.fail("start_receiver", "Failed to bind UDP port 45678: Address in use. Is another copy of Vendaro running?");
    await settle();
    expect(fake.callsOf("start_receiver").map((c) => c.args.id)).toEqual(["rx-1", "rx-2"]);
    expect(toast()).toBe("Failed to bind UDP port 45678: Address in use. Is another copy of Vendaro running?");
  });

  it("never runs without streams, not even for one added later", async () => {
    const fake = start({ settings: { senders: [], receivers: [], canvas_layout: {} } });
    await settle();
    const added = await act(() => props().onAddReceiver());
    await act(() => props().onUpdateReceiver({ ...added!, auto_start: true }));
    await settle(3000);
    expect(fake.count("start_receiver")).toBe(0);
    expect(fake.writes.slice(-1)[0]?.receivers[0].auto_start).toBe(true);
  });
});

describe("the toast", () => {
  it("shows the stream store's error before the settings store's; one dismissal clears both", async () => {
    const fake = start();
    fake.fail("plugin:autostart|is_enabled", "autostart unreadable");
    fake.fail("sync_stream_configs", "Lock error: poisoned lock: another task failed inside");
    await settle();
    expect(toast()).toBe("Lock error: poisoned lock: another task failed inside");
    await act(() => screen.getByRole("button", { name: "Dismiss" }).click());
    expect(toast()).toBeNull();
  });

  it("a failed start-at-login switch shows its text and the box the state read back", async () => {
    const fake = start();
    await settle();
    fake.fail("plugin:autostart|enable", "Failed to write the autostart entry: Permission denied (os error 13)");
    await act(() => props().onStartOnBootChange(true));
    expect(toast()).toBe("Failed to write the autostart entry: Permission denied (os error 13)");
    expect(props().startOnBoot).toBe(false);
    await act(() => props().onStartOnBootChange(true));
    expect(props().startOnBoot).toBe(true);
    expect(toast()).toBeNull();
  });
});

describe("stream changes", () => {
  it("appends, merges and drops entries and saves each change whole", async () => {
    const fake = start();
    await settle();
    const writes = fake.writes.length;
    const added = await act(() => props().onAddSender());
    expect(props().senders.map((s) => s.id)).toEqual(["tx-a", "tx-b", added!.id]);
    await act(() => props().onUpdateSender({ ...props().senders[0], label: "Hall" }));
    expect(props().senders[0].label).toBe("Hall");
    await act(() => props().onRemoveSender("tx-b"));
    expect(fake.writes.slice(writes).map((w) => w.senders.map((s) => s.label))).toEqual([
      ["Kitchen", "", "Sender 1"],
      ["Hall", "", "Sender 1"],
      ["Hall", "Sender 1"],
    ]);
    fake.fail("update_sender", "Unknown sender: tx-zz");
    await act(() => props().onUpdateSender({ ...props().senders[0], id: "tx-zz" }));
    expect(toast()).toBe("Unknown sender: tx-zz");
    expect(fake.writes.length).toBe(writes + 3);
  });

  it("an added sender that a poll brought first is listed once", async () => {
    const fake = start();
    await settle();
    const held = fake.hold("add_sender");
    const adding = props().onAddSender();
    await settle(1000);
    expect(props().senders).toHaveLength(3);
    held.releaseAll();
    await act(() => adding);
    expect(props().senders).toHaveLength(3);
    expect(fake.writes.slice(-1)[0].senders).toHaveLength(3);
  });

  it("previews a volume without saving or changing the list", async () => {
    const fake = start();
    await settle();
    const writes = fake.writes.length;
    await act(() => props().onPreviewReceiverVolume("rx-a", 0.4));
    expect(fake.callsOf("update_receiver")[0].args.config).toEqual({ ...STORED.receivers[0], volume: 0.4 });
    expect(props().receivers[0].volume).toBe(1.25);
    expect(fake.writes.length).toBe(writes);
  });
});
