import { act, fireEvent, screen, within } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { FakeBackend, receiverConfig, remoteDevice, senderConfig, type FakeOptions } from "../../testing/fakeBackend";
import { mountPage, pageTestHooks, settle, toast } from "../../testing/pageTest";
import type { SenderConfig } from "../../types";
import type { DeviceCanvasProps } from "../DeviceCanvas";
import type { DialogSelection } from "./DialogHost";

// The canvas stands aside: the test opens a dialog by hand, and everything below the canvas
// (stores, commands, the fake back end) is the page's own.
const host = vi.hoisted(() => ({ open: (_: DialogSelection | null) => {} }));
vi.mock("../DeviceCanvas", async () => {
  const { DialogHost } = await import("./DialogHost");
  return {
    DeviceCanvas: (props: DeviceCanvasProps) => {
      const [selection, setSelection] = useState<DialogSelection | null>(null);
      host.open = setSelection;
      return (
        <>
          <button type="button" onClick={() => setSelection({ kind: "self" })}>
            Opener
          </button>
          <DialogHost {...props} selection={selection} onClose={() => setSelection(null)} />
        </>
      );
    },
  };
});

const last = <T,>(list: readonly T[]): T => list[list.length - 1];
const dialog = () => screen.getByRole("dialog");
const SENDER_KEYS = [
  "id",
  "label",
  "target_ip",
  "target_hostname",
  "target_endpoint_id",
  "target_endpoint_label",
  "input_device_id",
  "channels",
  "use_manual_ip",
  "auto_start",
  "volume",
];

const DESK = remoteDevice("desk", "10.0.0.5", { receivers: [{ id: "rx-desk", label: "Desk speakers" }] });

async function start(options: FakeOptions & { open?: DialogSelection } = {}) {
  const fake = mountPage({
    settings: {
      senders: [
        senderConfig({ id: "tx-a", label: "Kitchen", target_ip: "10.0.0.5", target_hostname: "desk", target_endpoint_id: "rx-desk", target_endpoint_label: "Desk speakers" }),
      ],
      receivers: [receiverConfig({ id: "rx-a", label: "Speakers" }), receiverConfig({ id: "rx-b", label: "Den", output_device_id: "default" })],
      canvas_layout: {},
    },
    networkDevices: [DESK],
    thisDevice: remoteDevice("studio", "10.0.0.2", { receivers: [] }),
    ...options,
  });
  await settle();
  await settle(1000);
  if (options.open) {
    act(() => host.open(options.open!));
    await settle();
  }
  return fake;
}

const lastConfig = (fake: FakeBackend, command = "update_sender") =>
  last(fake.callsOf(command))!.args.config as Record<string, unknown>;

pageTestHooks();

describe("sender dialog", () => {
  it.each<{ name: string; sender: Partial<SenderConfig>; devices?: ReturnType<typeof remoteDevice>[]; texts: string[] }>([
    { name: "stored host gone", sender: { target_hostname: "attic", target_ip: "10.0.0.77" }, texts: ["attic (offline)", "Choose a device first."] },
    {
      name: "stored receiver not advertised",
      sender: { target_endpoint_id: "rx-old", target_endpoint_label: "Old" },
      texts: ["Old (not listening)", "Desk speakers"],
    },
    { name: "label-less receiver not advertised", sender: { target_endpoint_id: "rx-old", target_endpoint_label: "" }, texts: ["rx-old (not listening)"] },
    { name: "device without receivers", sender: { target_endpoint_id: null }, devices: [remoteDevice("desk", "10.0.0.5", { receivers: [] })], texts: ["No receivers listening on desk yet. Start one there."] },
    { name: "nothing discovered", sender: { target_hostname: null, target_ip: null }, devices: [], texts: ["Searching for devices..."] },
    {
      name: "bad manual address",
      sender: { use_manual_ip: true, target_ip: "192.168.1.300", target_hostname: null },
      texts: ["That isn't a valid IPv4 or IPv6 address."],
    },
  ])("shows its texts: $name", async ({ sender, devices, texts }) => {
    await start({
      settings: { senders: [senderConfig({ id: "tx-a", label: "Kitchen", target_ip: "10.0.0.5", target_hostname: "desk", target_endpoint_id: "rx-desk", ...sender })], receivers: [], canvas_layout: {} },
      networkDevices: devices ?? [DESK],
      open: { kind: "sender", id: "tx-a" },
    });
    for (const text of texts) expect(dialog().textContent).toContain(text);
  });

  it("disables source, destination and channels while running, never volume or automatic start", async () => {
    const fake = await start({ open: { kind: "sender", id: "tx-a" } });
    fake.senders[0].state = "streaming";
    await settle(1000);
    expect(dialog().textContent).toContain("Stop the sender to change its source, destination or channels.");
    fireEvent.click(screen.getByRole("button", { name: "Advanced" }));
    const disabled = (label: string) => (screen.getByLabelText(label) as HTMLInputElement).disabled;
    expect(["Name", "Send audio from", "Send to device", "Receiver on that device", "Channels", "Enter IP address manually"].map(disabled)).toEqual(
      [true, true, true, true, true, true],
    );
    expect(disabled("Start automatically when Vendaro opens")).toBe(false);
    expect(disabled("Kitchen volume")).toBe(false);
    expect(screen.getByRole("button", { name: "Stop and remove" })).toBeTruthy();
  });

  it("commits a name on Escape as one update carrying every key, trimmed, and saves it", async () => {
    const fake = await start({ open: { kind: "sender", id: "tx-a" } });
    const name = screen.getByLabelText("Name");
    fireEvent.change(name, { target: { value: "  Studio  " } });
    expect(fake.count("update_sender")).toBe(0);
    fireEvent.keyDown(window, { key: "Escape" });
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(fake.count("update_sender")).toBe(1);
    expect(Object.keys(lastConfig(fake))).toEqual(SENDER_KEYS);
    expect(lastConfig(fake).label).toBe("Studio");
    expect(last(fake.writes)!.senders[0].label).toBe("Studio");
  });

  it("keeps the old name for an emptied field and sends nothing for the same text", async () => {
    const fake = await start({ open: { kind: "sender", id: "tx-a" } });
    const name = screen.getByLabelText("Name");
    fireEvent.change(name, { target: { value: "Kitchen" } });
    fireEvent.keyDown(name, { key: "Enter" });
    expect(fake.count("update_sender")).toBe(0);
    fireEvent.change(name, { target: { value: "   " } });
    fireEvent.blur(name);
    await settle();
    expect(fake.count("update_sender")).toBe(1);
    expect(lastConfig(fake).label).toBe("Kitchen");
  });

  it("keeps a name and a checkbox changed in quick succession", async () => {
    const fake = await start({ open: { kind: "sender", id: "tx-a" } });
    const updates = fake.hold("update_sender");
    const name = screen.getByLabelText("Name");
    fireEvent.change(name, { target: { value: "Studio" } });
    fireEvent.keyDown(name, { key: "Enter" });
    fireEvent.click(screen.getByRole("button", { name: "Advanced" }));
    fireEvent.click(screen.getByLabelText("Start automatically when Vendaro opens"));
    // A preview while both wait goes over them too.
    fireEvent.change(screen.getByLabelText("Kitchen volume"), { target: { value: "90" } });
    await settle();
    const sent = fake.callsOf("update_sender").map((c) => c.args.config as SenderConfig);
    expect(sent.map((c) => [c.label, c.auto_start, c.volume])).toEqual([
      ["Studio", false, 1],
      ["Studio", true, 1],
      ["Studio", true, 0.9],
    ]);
    updates.releaseAll();
    await settle();
    expect(fake.senders[0].config).toMatchObject({ label: "Studio", auto_start: true });
    expect(last(fake.writes)!.senders[0]).toMatchObject({ label: "Studio", auto_start: true });
  });

  it("previews each step of the volume and saves one update on release", async () => {
    const fake = await start({ open: { kind: "sender", id: "tx-a" } });
    const writes = fake.writes.length;
    const slider = screen.getByLabelText("Kitchen volume");
    for (const step of [95, 90, 85, 80]) fireEvent.change(slider, { target: { value: String(step) } });
    await settle();
    expect(fake.callsOf("update_sender").map((c) => (c.args.config as SenderConfig).volume)).toEqual([0.95, 0.9, 0.85, 0.8]);
    expect(fake.writes.length).toBe(writes);
    fireEvent.pointerUp(slider);
    await settle();
    expect(fake.callsOf("update_sender").map((c) => (c.args.config as SenderConfig).volume)).toEqual([0.95, 0.9, 0.85, 0.8, 0.8]);
    expect(fake.writes.length).toBe(writes + 1);
    expect(last(fake.writes)!.senders[0].volume).toBe(0.8);
    expect(dialog().querySelector(".volume-value")!.textContent).toBe("80%");
  });

  it("clears all four target fields for the empty choice, and fills them from a chosen device", async () => {
    const fake = await start({ networkDevices: [DESK, remoteDevice("attic", "10.0.0.8")], open: { kind: "sender", id: "tx-a" } });
    const device = screen.getByLabelText("Send to device");
    fireEvent.change(device, { target: { value: "" } });
    await settle();
    expect(lastConfig(fake)).toMatchObject({ target_ip: null, target_hostname: null, target_endpoint_id: null, target_endpoint_label: null });
    fireEvent.change(screen.getByLabelText("Send to device"), { target: { value: "10.0.0.8" } });
    await settle();
    expect(lastConfig(fake)).toMatchObject({ target_ip: "10.0.0.8", target_hostname: "attic", target_endpoint_id: "rx-attic", target_endpoint_label: "Living room" });
    expect(fake.count("update_sender")).toBe(2);
  });

  it("drops the host name when manual entry is switched on and keeps the address", async () => {
    const fake = await start({ open: { kind: "sender", id: "tx-a" } });
    fireEvent.click(screen.getByRole("button", { name: "Advanced" }));
    fireEvent.click(screen.getByLabelText("Enter IP address manually"));
    await settle();
    expect(lastConfig(fake)).toMatchObject({ use_manual_ip: true, target_hostname: null, target_ip: "10.0.0.5" });
    expect((screen.getByLabelText("Send to device") as HTMLInputElement).placeholder).toBe("IP address, e.g. 192.168.1.20");
  });

  it("sends no update for a removed sender when a typed name commits as the dialog closes", async () => {
    const fake = await start({ open: { kind: "sender", id: "tx-a" } });
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "Studio" } });
    fireEvent.click(screen.getByRole("button", { name: "Remove sender" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await settle();
    expect(fake.commands().filter((c) => c === "update_sender" || c === "remove_sender")).toEqual(["remove_sender"]);
    expect(toast()).toBeNull();
    expect(fake.senders).toEqual([]);
  });
});

describe("receiver dialog", () => {
  it("shows the shared-output hint, its rows while running and keeps name and volume editable", async () => {
    const fake = await start({ open: { kind: "receiver", id: "rx-a" } });
    expect(dialog().textContent).toContain("Shared with another receiver. Inbound streams for this output are mixed.");
    fake.receivers[0].running = true;
    vi.spyOn(fake, "receiverAnswer" as never).mockImplementation(((entry: { config: object; running: boolean }) => ({
      ...entry.config,
      running: entry.running,
      inbound_sessions: 2,
      inbound_streams: [
        { peer_ip: "10.0.0.5", sender_id: "tx-1", sender_label: "Mic" },
        { peer_ip: "10.0.0.5", sender_id: "tx-2", sender_label: null },
      ],
      latency_ms: 40,
    })) as never);
    await settle(1000);
    fireEvent.click(screen.getByRole("button", { name: "Advanced" }));
    const rows = [...dialog().querySelectorAll(".info-row")].map((r) => r.textContent);
    expect(rows).toEqual([
      "Receiver idrx-a",
      "Your IP10.0.0.2",
      "Inbound streams2",
      "Fromdesk · Mic",
      "Fromdesk · unknown sender",
      "Jitter buffer40 ms",
    ]);
    expect((screen.getByLabelText("Play audio on") as HTMLSelectElement).disabled).toBe(true);
    expect((screen.getByLabelText("Name") as HTMLInputElement).disabled).toBe(false);
    expect(screen.getByRole("button", { name: "Stop and remove" })).toBeTruthy();
  });

  it("shows no shared hint for a named device beside the default one", async () => {
    await start({
      settings: { senders: [], receivers: [receiverConfig({ id: "rx-a", output_device_id: "output:Speakers" }), receiverConfig({ id: "rx-b" })], canvas_layout: {} },
      open: { kind: "receiver", id: "rx-a" },
    });
    expect(dialog().textContent).not.toContain("Shared with another receiver");
  });
});

describe("volume in the stream dialogs", () => {
  it.each([
    { kind: "sender" as const, id: "tx-a", slider: "Kitchen volume", command: "update_sender" },
    { kind: "receiver" as const, id: "rx-a", slider: "Speakers volume", command: "update_receiver" },
  ])("saves a slow $kind volume drag that a poll caught up with before the release", async ({ kind, id, slider, command }) => {
    const fake = await start({ open: { kind, id } });
    const writes = fake.writes.length;
    const volume = screen.getByLabelText(slider);
    for (const step of [90, 75, 58]) {
      fireEvent.change(volume, { target: { value: String(step) } });
      await settle(400);
    }
    // The previews reached the back end, and a poll has brought 0.58 back as the held value.
    expect(fake.count("get_stream_info")).toBeGreaterThan(2);
    fireEvent.pointerUp(volume);
    await settle();
    expect(fake.writes.length).toBe(writes + 1);
    const saved = kind === "sender" ? last(fake.writes)!.senders[0] : last(fake.writes)!.receivers[0];
    expect(saved.volume).toBe(0.58);
    expect((last(fake.callsOf(command))!.args.config as { volume: number }).volume).toBe(0.58);
  });

  it("saves nothing for a drag let go where it started, though it went elsewhere on the way", async () => {
    const fake = await start({ open: { kind: "sender", id: "tx-a" } });
    const writes = fake.writes.length;
    const volume = screen.getByLabelText("Kitchen volume");
    fireEvent.change(volume, { target: { value: "70" } });
    await settle(1000);
    fireEvent.change(volume, { target: { value: "100" } });
    fireEvent.pointerUp(volume);
    await settle();
    expect(fake.writes.length).toBe(writes);
  });
});

const TARGETS = [
  { id: "kvm-1", name: "laptop", ip: "10.0.0.5", fingerprint: "aa", hotkey: [29, 56, 2] },
];

describe("this-device dialog", () => {
  it("with no input status shows only General, titled before the device record arrives", async () => {
    await start({ input: "unavailable", thisDevice: null, open: { kind: "self" } });
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("This device");
    expect([...dialog().querySelectorAll(".advanced-section-label")].map((l) => l.textContent)).toEqual(["General"]);
    expect(dialog().textContent).not.toContain("IP address");
  });

  it("reads the capture line, the saved and allowed devices, and hides the clipboard with both switches off", async () => {
    const fake = await start({
      inputSettings: { host_enabled: true, receive_enabled: true, targets: TARGETS, trusted_hosts: [{ fingerprint: "bb", name: "tablet" }] },
      open: { kind: "self" },
    });
    fake.input.controller.capture_backend = "X11";
    fake.input.receiver.hosts = [{ name: "tablet", fingerprint: "bb", controlling: false, code: 4321 }];
    await settle(1000);
    const text = dialog().textContent!;
    expect(text).toContain("Capturing with X11. Ctrl + Alt + Esc always returns control here.");
    expect(text).toContain("laptop · Connecting…");
    expect(text).toContain("tablet · connected · code 004 321");
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("studio");
    expect(screen.queryByRole("button", { name: /Clear Return hotkey/ })).toBeNull();
    expect((screen.getByRole("button", { name: "Use on-screen trackpad" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByLabelText("Control other devices from this one"));
    fireEvent.click(screen.getByLabelText("Let other devices control this one"));
    await settle();
    expect([...dialog().querySelectorAll(".advanced-section-label")].map((l) => l.textContent)).toEqual([
      "General",
      "Controlling other devices",
      "Being controlled",
    ]);
  });

  it("sends the pointer speed only on release", async () => {
    const fake = await start({ inputSettings: { host_enabled: true }, open: { kind: "self" } });
    const slider = screen.getByLabelText("Pointer speed") as HTMLInputElement;
    expect([slider.min, slider.max, slider.step]).toEqual(["0.25", "3", "0.05"]);
    expect(dialog().textContent).toContain("1.00×");
    const before = fake.count("set_input_settings");
    fireEvent.change(slider, { target: { value: "1.1" } });
    fireEvent.change(slider, { target: { value: "1.15" } });
    expect(dialog().textContent).toContain("1.15×");
    expect(fake.count("set_input_settings")).toBe(before);
    fireEvent.keyUp(slider);
    await settle();
    expect(fake.callsOf("set_input_settings").map((c) => (c.args.settings as { pointer_speed: number }).pointer_speed)).toEqual([1.15]);
  });

  it("adds a target by address and refuses one already listed", async () => {
    const fake = await start({ inputSettings: { host_enabled: true, targets: TARGETS }, open: { kind: "self" } });
    const field = screen.getByPlaceholderText("Add by IP address");
    const add = screen.getByRole("button", { name: "Add" }) as HTMLButtonElement;
    for (const text of ["", "1.2.3", " 10.0.0.5 "]) {
      fireEvent.change(field, { target: { value: text } });
      expect(add.disabled).toBe(true);
    }
    expect(dialog().textContent).toContain("That device is already in the list.");
    fireEvent.submit(field.closest("form")!);
    expect(fake.count("set_input_settings")).toBe(0);
    fireEvent.change(field, { target: { value: "192.168.1.20" } });
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.submit(field.closest("form")!);
    await settle();
    const targets = (last(fake.callsOf("set_input_settings"))!.args.settings as { targets: typeof TARGETS }).targets;
    expect(last(targets)).toMatchObject({ name: "192.168.1.20", ip: "192.168.1.20", fingerprint: null, hotkey: [29, 56, 3] });
    expect((field as HTMLInputElement).value).toBe("");
  });

  it("releases control before removing the device being controlled", async () => {
    const fake = await start({ inputSettings: { host_enabled: true, targets: TARGETS }, open: { kind: "self" } });
    fake.input.controller.active = "kvm-1";
    await settle(1000);
    expect(dialog().textContent).toContain("laptop · Being controlled");
    fireEvent.click(within(dialog()).getByRole("button", { name: "Remove" }));
    await settle();
    const order = fake.commands().filter((c) => c === "input_set_active" || c === "set_input_settings");
    expect(order).toEqual(["input_set_active", "set_input_settings"]);
    expect(fake.callsOf("input_set_active")[0].args).toEqual({ target: null });
  });

  it("records a hotkey from keys, and frees the keys when the dialog closes mid-recording", async () => {
    const fake = await start({ inputSettings: { host_enabled: true }, open: { kind: "self" } });
    fireEvent.click(screen.getByRole("button", { name: /^Cycle hotkey:/ }));
    fireEvent.keyDown(window, { code: "ControlRight", key: "Control", ctrlKey: true });
    fireEvent.keyDown(window, { code: "KeyK", key: "k", ctrlKey: true });
    fireEvent.keyUp(window, { code: "KeyK", key: "k", ctrlKey: true });
    fireEvent.keyUp(window, { code: "ControlRight", key: "Control" });
    await settle();
    expect((last(fake.callsOf("set_input_settings"))!.args.settings as { cycle_hotkey: number[] }).cycle_hotkey).toEqual([97, 37]);
    fireEvent.click(screen.getByRole("button", { name: /^Return hotkey:/ }));
    // Escape is recorded, not a close.
    fireEvent.keyDown(window, { code: "Escape", key: "Escape" });
    expect(screen.queryByRole("dialog")).not.toBeNull();
    act(() => host.open(null));
    const free = new KeyboardEvent("keydown", { code: "KeyA", key: "a", bubbles: true, cancelable: true });
    window.dispatchEvent(free);
    expect(free.defaultPrevented).toBe(false);
  });
});

describe("privacy notice", () => {
  it("lays out its title, date and headings, and Escape closes only it, giving the focus back", async () => {
    await start();
    const opener = screen.getByRole("button", { name: "Opener" });
    opener.focus();
    fireEvent.click(opener);
    await settle();
    const link = screen.getByRole("button", { name: "Privacy policy" });
    link.focus();
    fireEvent.click(link);
    const notice = last(screen.getAllByRole("dialog"))!;
    expect(within(notice).getByRole("heading", { level: 2 }).textContent).toBe("Privacy Policy");
    expect(notice.querySelector(".policy-text p")!.textContent).toBe("Effective October 13, 2026.");
    expect([...notice.querySelectorAll("h3")].map((h) => h.textContent)).toEqual([
      "What Vendaro handles",
      "Where your data goes",
      "What is stored on your device",
      "Android permissions",
      "Children",
      "Changes",
      "Contact",
    ]);
    expect([...notice.querySelectorAll("ul")[0].querySelectorAll("li > strong:first-child")].map((s) => s.textContent)).toEqual([
      "Audio.",
      "Keyboard and mouse input.",
      "Clipboard.",
      "Device information on your network.",
      "Pairing information.",
    ]);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Privacy policy" }));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});

describe("a stream that goes away", () => {
  it("gets no update from a field committing as its dialog closes", async () => {
    const fake = await start({ open: { kind: "sender", id: "tx-a" } });
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "Studio" } });
    fake.senders = [];
    await settle(1000);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(fake.count("update_sender")).toBe(0);
    expect(toast()).toBeNull();
  });
});
