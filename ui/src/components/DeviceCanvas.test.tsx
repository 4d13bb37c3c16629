import { fireEvent, render, screen, within } from "@testing-library/react";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { encodeCanvasId } from "../canvas/canvasIds";
import { receiverConfig, remoteDevice, senderConfig, type FakeOptions } from "../testing/fakeBackend";
import { mountPage, pageTestHooks, settle } from "../testing/pageTest";
import type { AppSettings, NetworkDevice } from "../types";
import { useCanvasActions } from "./canvas/actions";

// Role queries over a whole canvas are slow in jsdom, more so on a busy machine.
vi.setConfig({ testTimeout: 60_000 });

// What jsdom lacks and the canvas library reads.
beforeAll(() => {
  // Every element measures 248 by 150, and is reported once it is observed, so nodes are drawn.
  class InstantResize {
    constructor(private readonly report: ResizeObserverCallback) {}
    observe(target: Element) {
      queueMicrotask(() => this.report([{ target } as ResizeObserverEntry], this as unknown as ResizeObserver));
    }
    unobserve() {}
    disconnect() {}
  }
  globalThis.ResizeObserver = InstantResize as unknown as typeof ResizeObserver;
  Object.defineProperty(HTMLElement.prototype, "offsetWidth", { configurable: true, get: () => 248 });
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", { configurable: true, get: () => 150 });
  class Matrix {
    m22 = 1;
    constructor(_: string) {}
  }
  (globalThis as { DOMMatrixReadOnly?: unknown }).DOMMatrixReadOnly ??= Matrix;
  // Pointer events with their positions, as mouse events.
  (globalThis as { PointerEvent?: unknown }).PointerEvent ??= class extends MouseEvent {};
  window.matchMedia ??= ((query: string) => ({
    matches: false,
    media: query,
    addEventListener() {},
    removeEventListener() {},
    addListener() {},
    removeListener() {},
  })) as unknown as typeof window.matchMedia;
});

const LOFT = (fields: Partial<NetworkDevice> = {}) => remoteDevice("loft", "10.0.0.6", fields);

const STORED = (): AppSettings => ({
  senders: [senderConfig({ id: "tx-a", label: "Kitchen" })],
  receivers: [receiverConfig({ id: "rx-a", label: "Speakers" })],
  canvas_layout: {},
});

async function start(options: FakeOptions = {}) {
  const fake = mountPage({ settings: STORED(), networkDevices: [LOFT()], ...options });
  await settle(1500);
  return fake;
}

const node = (label: RegExp) => screen.getByRole("group", { name: label });

pageTestHooks();

describe("texts", () => {
  it("counts the devices online and labels every node for assistive technology", async () => {
    const fake = await start({ networkDevices: [] });
    expect(screen.getByText("Scanning for devices...")).toBeTruthy();
    fake.networkDevices = [LOFT()];
    await settle(1100);
    expect(screen.getByText("1 device online")).toBeTruthy();
    fake.networkDevices = [LOFT(), remoteDevice("den", "10.0.0.7")];
    await settle(1100);
    expect(screen.getByText("2 devices online")).toBeTruthy();

    expect(node(/^This device: Idle\. Opens settings\.$/).getAttribute("title")).toBe("Open settings");
    expect(node(/^Kitchen: No target\. Opens settings\.$/)).toBeTruthy();
    expect(node(/^Speakers: Stopped\. Opens settings\.$/)).toBeTruthy();
    expect(node(/^loft: Can be controlled\. Opens settings\.$/)).toBeTruthy();
    expect(screen.getByRole("button", { name: "Configure loft" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Configure this device" })).toBeTruthy();
    expect(screen.getByRole("slider", { name: "Kitchen volume" }).getAttribute("aria-valuetext")).toBe("100%");
  });

  it("asks about the pairing code and counts the further setup steps", async () => {
    const fake = await start({
      inputSettings: { host_enabled: true, receive_enabled: true, targets: [{ id: "kvm-1", name: "loft", ip: "10.0.0.6", fingerprint: "a1b2c3d4e5f60718", hotkey: [29, 56, 3] }] },
    });
    fake.input.controller.targets[0] = { ...fake.input.controller.targets[0], state: "confirm_code", pairing_code: 4521, needs_confirmation: true };
    fake.input.receiver.listen_error = "Port 45681 is in use";
    fake.input.receiver.backend_error = "No XTest";
    await settle(1100);
    expect(screen.getByText("Does loft show 004 521?")).toBeTruthy();
    expect(screen.getByText("Nothing is shared with it until you check.")).toBeTruthy();
    expect(screen.getByText("1 more step in this device's settings")).toBeTruthy();
    expect(screen.getByText("Can't be controlled yet")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Same code" }));
    await settle();
    expect(fake.callsOf("input_confirm_target").map((c) => c.args)).toEqual([{ target: "kvm-1", code: 4521, matches: true }]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("actions send their commands and open no dialog", () => {
  it("Connect adds a target with the first free hotkey and turns control on", async () => {
    const fake = await start();
    fireEvent.click(within(node(/^loft:/)).getByRole("button", { name: "Connect keyboard and mouse to loft" }));
    await settle();
    const [call] = fake.callsOf("set_input_settings");
    const settings = call.args.settings as { host_enabled: boolean; targets: Record<string, unknown>[] };
    expect(settings.host_enabled).toBe(true);
    expect(settings.targets).toHaveLength(1);
    const [added] = settings.targets;
    expect(Object.keys(added)).toEqual(["id", "name", "ip", "fingerprint", "hotkey"]);
    expect(added).toMatchObject({ name: "loft", ip: "10.0.0.6", fingerprint: "A1B2C3D4E5F60718", hotkey: [29, 56, 3] });
    expect(added.id).toMatch(/^kvm-[0-9a-f]{8}$/);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a press hides the tooltips of what was pressed until the pointer moves off it", async () => {
    const fake = await start();
    const frame = node(/^loft:/);
    const button = within(frame).getByRole("button", { name: "Connect keyboard and mouse to loft" });
    const titles = () => [button.getAttribute("title"), frame.getAttribute("title")];
    expect(titles()).toEqual(["Connect keyboard and mouse to loft", "Open settings"]);
    fireEvent.pointerDown(button, { clientX: 40, clientY: 50 });
    fireEvent.click(button);
    expect(titles()).toEqual([null, null]);
    // The link comes up and the page draws again under the resting pointer.
    await settle(1100);
    expect(fake.count("set_input_settings")).toBe(1);
    fireEvent.pointerMove(button, { clientX: 40, clientY: 50 });
    fireEvent.pointerMove(button, { clientX: 42, clientY: 51 });
    expect(node(/^loft:/).getAttribute("title")).toBeNull();
    fireEvent.pointerMove(document.body, { clientX: 400, clientY: 300 });
    expect(node(/^loft:/).getAttribute("title")).toBe("Open settings");
  });

  it("an upper-case advert finds its lower-case target after an address change: no second target", async () => {
    const fake = await start({
      networkDevices: [LOFT({ ip: "10.0.0.99" })],
      inputSettings: { host_enabled: false, targets: [{ id: "kvm-1", name: "loft", ip: "10.0.0.6", fingerprint: "a1b2c3d4e5f60718", hotkey: [29, 56, 3] }] },
    });
    fireEvent.click(screen.getByRole("button", { name: "Connect keyboard and mouse to loft" }));
    await settle();
    const settings = fake.callsOf("set_input_settings")[0].args.settings as { host_enabled: boolean; targets: { id: string }[] };
    expect(settings.host_enabled).toBe(true);
    expect(settings.targets.map((t) => t.id)).toEqual(["kvm-1"]);
  });

  it("Control, Release and Take back", async () => {
    const fake = await start({
      inputSettings: { host_enabled: true, targets: [{ id: "kvm-1", name: "loft", ip: "10.0.0.6", fingerprint: "a1b2c3d4e5f60718", hotkey: [29, 56, 3] }] },
    });
    fake.input.controller.targets[0].state = "connected";
    await settle(1100);
    fireEvent.click(screen.getByRole("button", { name: "Control loft with this keyboard and mouse" }));
    await settle(1100);
    expect(fake.callsOf("input_set_active").map((c) => c.args)).toEqual([{ target: "kvm-1" }]);
    expect(node(/^This device: Controlling loft\./)).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Stop controlling loft" }));
    await settle(1100);
    expect(fake.callsOf("input_set_active").map((c) => c.args)).toEqual([{ target: "kvm-1" }, { target: null }]);

    fake.input.receiver.hosts = [{ name: "LOFT", fingerprint: "a1b2c3d4e5f60718", controlling: true, code: 1 }];
    await settle(1100);
    expect(node(/^loft: Controlling this device\./)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Take back your keyboard and mouse" }));
    await settle();
    expect(fake.count("input_release_control")).toBe(1);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("Start and Stop on stream nodes; Set target opens the sender's dialog", async () => {
    const fake = await start({
      settings: {
        senders: [senderConfig({ id: "tx-a", label: "Kitchen", target_hostname: "loft", target_ip: "10.0.0.6", target_endpoint_id: "rx-loft" })],
        receivers: [receiverConfig({ id: "rx-a", label: "Speakers" })],
        canvas_layout: {},
      },
    });
    fireEvent.click(screen.getByRole("button", { name: "Start sending" }));
    await settle(1100);
    expect(fake.callsOf("start_sender").map((c) => c.args)).toEqual([
      { id: "tx-a", targetIp: "10.0.0.6", destinationId: "rx-loft", deviceId: null },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Start receiving" }));
    await settle(1100);
    expect(fake.count("start_receiver")).toBe(1);
    expect(screen.queryByRole("dialog")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Stop sending" }));
    await settle(1100);
    expect(fake.callsOf("stop_sender").map((c) => c.args)).toEqual([{ id: "tx-a" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("Set target opens the sender's dialog and starts nothing", async () => {
    const fake = await start();
    fireEvent.click(screen.getByRole("button", { name: "Choose where to send" }));
    await settle();
    expect(fake.count("start_sender")).toBe(0);
    expect(screen.getByRole("dialog", { name: "Kitchen" })).toBeTruthy();
  });
});

describe("dialogs", () => {
  it("a click on a node or Enter on a focused node opens its dialog; Escape closes it", async () => {
    await start();
    fireEvent.click(node(/^Speakers:/).querySelector(".canvas-node-label")!);
    expect(screen.getByRole("dialog", { name: "Speakers" })).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();

    const loft = node(/^loft:/);
    loft.focus();
    fireEvent.keyDown(loft, { key: "Enter" });
    expect(screen.getByRole("dialog", { name: "loft" })).toBeTruthy();
  });

  it("a device's dialog hides while it is offline and shows again when it is back; focus goes to Add", async () => {
    const fake = await start();
    const opener = screen.getByRole("button", { name: "Configure loft" });
    opener.focus();
    fireEvent.click(opener);
    expect(screen.getByRole("dialog", { name: "loft" })).toBeTruthy();
    fake.networkDevices = [];
    await settle(1100);
    expect(screen.queryByRole("dialog")).toBeNull();
    const add = screen.getByRole("button", { name: /Add/ });
    expect(document.activeElement).toBe(add);
    fake.networkDevices = [LOFT()];
    await settle(1100);
    expect(screen.getByRole("dialog", { name: "loft" })).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(document.activeElement).toBe(add);
  });

  it("Add opens the new stream's dialog, and focus returns to Add", async () => {
    const fake = await start();
    fireEvent.click(screen.getByRole("button", { name: /Add/ }));
    const item = screen.getByRole("menuitem", { name: /Audio receiver/ });
    item.focus();
    fireEvent.click(item);
    await settle();
    expect(fake.count("add_receiver")).toBe(1);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(screen.getByRole("dialog")).toBeTruthy();
    // The menu item that opened it is gone: the focus lands on "Add".
    fireEvent.keyDown(window, { key: "Escape" });
    await settle();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: /Add/ }));
  });
});

describe("hostile names", () => {
  it.each([['a"b\\c'], ["constructor"], ["__proto__"]])("a host named %s is drawn with its rows", async (name) => {
    await start({ networkDevices: [remoteDevice(name, "10.0.0.8", { receivers: [{ id: `r"${name}\\`, label: "Den" }] })] });
    const found = screen.getByRole("group", { name: `${name}: Can be controlled. Opens settings.` });
    expect(within(found).getByText("Den")).toBeTruthy();
    const handle = found.querySelector(`[data-handleid="${encodeCanvasId(`rx:r"${name}\\`)}"]`);
    expect(handle).not.toBeNull();
  });
});

describe("volume", () => {
  it("previews every step unsaved and commits the whole config on release", async () => {
    const fake = await start();
    const saves = fake.count("save_settings");
    const slider = screen.getByRole("slider", { name: "Speakers volume" });
    fireEvent.change(slider, { target: { value: "120" } });
    await settle();
    expect(fake.callsOf("update_receiver").map((c) => (c.args.config as { volume: number }).volume)).toEqual([1.2]);
    expect(fake.count("save_settings")).toBe(saves);
    fireEvent.pointerUp(slider);
    await settle();
    expect(fake.callsOf("update_receiver").map((c) => c.args.config)).toEqual([
      { id: "rx-a", label: "Speakers", output_device_id: null, auto_start: false, volume: 1.2 },
      { id: "rx-a", label: "Speakers", output_device_id: null, auto_start: false, volume: 1.2 },
    ]);
    expect(fake.count("save_settings")).toBe(saves + 1);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("saves a node's volume dragged slowly, though the polls already show it", async () => {
    const fake = await start();
    const slider = screen.getByRole("slider", { name: "Speakers volume" });
    for (const step of [90, 75, 58]) {
      fireEvent.change(slider, { target: { value: String(step) } });
      await settle(700);
    }
    fireEvent.pointerUp(slider);
    await settle();
    expect(fake.writes[fake.writes.length - 1].receivers[0].volume).toBe(0.58);
  });
});

describe("node components", () => {
  it("fail outside the canvas", () => {
    function Probe() {
      useCanvasActions();
      return null;
    }
    expect(() => render(<Probe />)).toThrow("useCanvasActions outside DeviceCanvas");
  });
});
