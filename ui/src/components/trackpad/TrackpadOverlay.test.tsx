import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useInputStatus } from "../../hooks/useInputStatus";
import { FakeBackend } from "../../testing/fakeBackend";
import { pageTestHooks, settle } from "../../testing/pageTest";
import { FIELD_SENTINEL } from "../../trackpad/keyboard";
import type { LinkState } from "../../types";
import { TrackpadOverlay } from "./TrackpadOverlay";

// jsdom has no pointer events: a mouse event carrying a pointer id stands in.
class FakePointerEvent extends MouseEvent {
  pointerId: number;
  constructor(type: string, init: PointerEventInit = {}) {
    super(type, init);
    this.pointerId = init.pointerId ?? 1;
  }
}

// Animation frames run only when the test says so.
const frames = { queue: new Map<number, FrameRequestCallback>(), next: 1 };
function runFrame() {
  const due = [...frames.queue.values()];
  frames.queue.clear();
  act(() => due.forEach((callback) => callback(0)));
}

const clock = { now: 0 };

function Harness({ initial }: { initial: string | null }) {
  const input = useInputStatus(() => {});
  const [open, setOpen] = useState(true);
  if (!open) return <p>closed</p>;
  if (!input.status) return null;
  return (
    <TrackpadOverlay
      status={input.status}
      initialTarget={initial}
      setActive={input.setActive}
      onClose={() => setOpen(false)}
      now={() => clock.now}
    />
  );
}

let fake: FakeBackend;

function links(states: Record<string, LinkState>) {
  for (const t of fake.input.controller.targets) t.state = states[t.id] ?? t.state;
}

async function open(
  options: { initial?: string | null; states?: Record<string, LinkState>; active?: string | null } = {},
) {
  fake = new FakeBackend({
    inputSettings: {
      host_enabled: true,
      targets: [
        { id: "kvm-1", name: "laptop", ip: "10.0.0.6", fingerprint: null, hotkey: [] },
        { id: "kvm-2", name: "tablet", ip: "10.0.0.7", fingerprint: null, hotkey: [] },
      ],
    },
  });
  links(options.states ?? { "kvm-1": "connected", "kvm-2": "connected" });
  fake.input.controller.active = options.active ?? null;
  window.__VENDARO_BRIDGE__ = fake.bridge;
  render(<Harness initial={options.initial === undefined ? "kvm-1" : options.initial} />);
  await settle();
  await settle(1000);
}

// The input commands sent since the last call, as [name, args].
let seen = 0;
function sent(): [string, Record<string, unknown>][] {
  const calls = fake.calls.slice(seen).filter((c) => c.command.startsWith("input_"));
  seen = fake.calls.length;
  return calls.map((c) => [c.command, c.args]);
}
const button = (code: number, pressed: boolean): [string, Record<string, unknown>] => [
  "input_send_button",
  { code, pressed },
];
const key = (code: number, pressed: boolean): [string, Record<string, unknown>] => ["input_send_key", { code, pressed }];
const motion = (dx: number, dy: number): [string, Record<string, unknown>] => ["input_send_motion", { dx, dy }];
const click = (code: number) => [button(code, true), button(code, false)];

const surface = () => document.querySelector(".trackpad-surface") as HTMLElement;
const at = (ms: number) => (clock.now = ms);
const down = (id: number, x: number, y: number, ms: number) => {
  at(ms);
  fireEvent.pointerDown(surface(), { pointerId: id, clientX: x, clientY: y, pointerType: "touch" });
};
const move = (id: number, x: number, y: number) =>
  fireEvent.pointerMove(surface(), { pointerId: id, clientX: x, clientY: y, pointerType: "touch" });
const up = (id: number, ms: number) => {
  at(ms);
  fireEvent.pointerUp(surface(), { pointerId: id, pointerType: "touch" });
};
const field = () => screen.getByRole("textbox", { name: "Type on the controlled device" }) as HTMLTextAreaElement;
const type = (value: string) => fireEvent.input(field(), { target: { value } });

// A tap and a second touch that drags 12 px: the left button is held from then on.
function startDrag() {
  down(1, 0, 0, 1000);
  up(1, 1050);
  down(1, 0, 0, 1200);
  move(1, 12, 0);
}

pageTestHooks(() => {
  vi.stubGlobal("PointerEvent", FakePointerEvent);
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => {
    frames.queue.set(frames.next, callback);
    return frames.next++;
  });
  vi.stubGlobal("cancelAnimationFrame", (handle: number) => frames.queue.delete(handle));
  frames.queue.clear();
  clock.now = 0;
  seen = 0;
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("gestures on the surface", () => {
  type Step = ["down", number, number, number, number] | ["move", number, number, number] | ["up", number, number];
  it.each([
    ["a 150 ms tap within 5 px clicks left", [["down", 1, 0, 0, 1000], ["move", 1, 3, 4], ["up", 1, 1150]], [motion(3 * 1.2 * 1.3, 4 * 1.2 * 1.4), ...click(272)]],
    ["9 px moves and clicks nothing", [["down", 1, 0, 0, 1000], ["move", 1, 9, 0], ["up", 1, 1150]], [motion(9 * 1.2 * 1.9, 0)]],
    ["two fingers click right", [["down", 1, 0, 0, 1000], ["down", 2, 40, 0, 1010], ["up", 1, 1100], ["up", 2, 1110]], click(273)],
    ["three fingers click the middle button", [["down", 1, 0, 0, 1000], ["down", 2, 40, 0, 1010], ["down", 3, 80, 0, 1020], ["up", 3, 1100], ["up", 2, 1110], ["up", 1, 1120]], click(274)],
    ["a slow move of 2 px goes 2.88", [["down", 1, 0, 0, 1000], ["move", 1, 2, 0], ["up", 1, 1500]], [motion(2.88, 0)]],
    ["a fast move of 30 px goes 126", [["down", 1, 0, 0, 1000], ["move", 1, 0, 30], ["up", 1, 1500]], [motion(0, 126)]],
  ] as [string, Step[], [string, Record<string, unknown>][]][])("%s", async (_name, steps, expected) => {
    await open();
    sent();
    for (const step of steps) {
      if (step[0] === "down") down(step[1], step[2], step[3], step[4]);
      else if (step[0] === "move") move(step[1], step[2], step[3]);
      else up(step[1], step[2]);
    }
    runFrame();
    await settle();
    const got = sent();
    expect(got.map(([name]) => name)).toEqual(expected.map(([name]) => name));
    got.forEach(([, args], i) => {
      for (const [k, v] of Object.entries(expected[i][1])) {
        if (typeof v === "number") expect(args[k]).toBeCloseTo(v, 9);
        else expect(args[k]).toBe(v);
      }
    });
  });

  it("a tap, then a drag: left button down, motion with it held, up on lift", async () => {
    await open();
    sent();
    startDrag();
    runFrame();
    move(1, 20, 0);
    up(1, 1500);
    await settle();
    expect(sent().map(([name, args]) => (name === "input_send_motion" ? name : [name, args]))).toEqual([
      ...click(272),
      button(272, true),
      "input_send_motion",
      "input_send_motion",
      button(272, false),
    ]);
  });

  it("fifty moves in one frame send one motion command", async () => {
    await open();
    sent();
    down(1, 0, 0, 1000);
    for (let i = 1; i <= 50; i++) move(1, i * 2, 0);
    await settle();
    expect(sent()).toEqual([]);
    expect(frames.queue.size).toBe(1);
    runFrame();
    await settle();
    const got = sent();
    expect(got).toHaveLength(1);
    expect(got[0][0]).toBe("input_send_motion");
    expect(got[0][1].dx).toBeCloseTo(50 * 2.88, 9);
  });

  it("suppresses the surface's own menu", async () => {
    await open();
    expect(fireEvent.contextMenu(surface())).toBe(false);
  });
});

describe("keys and typing", () => {
  it("Ctrl latched, then c typed: Ctrl down, C down and up, Ctrl up, and Ctrl unlatched", async () => {
    await open();
    const ctrl = screen.getByRole("button", { name: "Ctrl" });
    fireEvent.click(ctrl);
    expect(ctrl.getAttribute("aria-pressed")).toBe("true");
    expect(ctrl.className).toContain("latched");
    sent();
    type(`${FIELD_SENTINEL}c`);
    await settle();
    expect(sent()).toEqual([key(29, true), key(46, true), key(46, false), key(29, false)]);
    expect(ctrl.getAttribute("aria-pressed")).toBe("false");
  });

  it("Esc with Alt and then Shift latched presses them in that order and lets go in reverse", async () => {
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Alt" }));
    fireEvent.click(screen.getByRole("button", { name: "Shift" }));
    sent();
    fireEvent.click(screen.getByRole("button", { name: "Esc" }));
    fireEvent.click(screen.getByRole("button", { name: "Left arrow" }));
    await settle();
    expect(sent()).toEqual([key(56, true), key(42, true), key(1, true), key(1, false), key(42, false), key(56, false), key(105, true), key(105, false)]);
  });

  it("an emoji typed is one text command; deleting it is one Backspace", async () => {
    await open();
    sent();
    type(`${FIELD_SENTINEL}😀`);
    await settle();
    expect(sent()).toEqual([["input_send_text", { text: "😀" }]]);
    type(FIELD_SENTINEL);
    await settle();
    expect(sent()).toEqual([key(14, true), key(14, false)]);
  });

  it("Enter taps Enter and empties the field back to the sentinel", async () => {
    await open();
    sent();
    type(`${FIELD_SENTINEL}\n`);
    await settle();
    expect(sent()).toEqual([key(28, true), key(28, false)]);
    expect(field().value).toBe(FIELD_SENTINEL);
  });

  it("the mouse buttons click 272, 274 and 273", async () => {
    await open();
    sent();
    for (const name of ["Left", "Middle", "Right"]) fireEvent.click(screen.getByRole("button", { name }));
    await settle();
    expect(sent()).toEqual([...click(272), ...click(274), ...click(273)]);
  });
});

describe("nothing stays held", () => {
  it("the overlay going away mid-drag (a failed poll) releases the left button", async () => {
    await open();
    startDrag();
    sent();
    fake.fail("get_input_status", "Keyboard/mouse sharing is unavailable on this device");
    await settle(1000);
    expect(document.querySelector(".trackpad-overlay")).toBeNull();
    expect(sent()).toEqual([button(272, false)]);
    expect(frames.queue.size).toBe(0);
  });

  it("Done mid-drag with Ctrl latched: 272 up, then control off, then closed", async () => {
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Ctrl" }));
    startDrag();
    sent();
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    await settle();
    expect(sent()).toEqual([button(272, false), ["input_set_active", { target: null }]]);
    expect(screen.getByText("closed")).toBeTruthy();
    expect(fake.input.controller.active).toBeNull();
  });

  it("Done without a drag only ends control", async () => {
    await open();
    sent();
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    await settle();
    expect(sent()).toEqual([["input_set_active", { target: null }]]);
  });

  it("a change of target mid-drag releases the button first, and the latches go", async () => {
    await open();
    const ctrl = screen.getByRole("button", { name: "Ctrl" });
    fireEvent.click(ctrl);
    startDrag();
    sent();
    fireEvent.change(screen.getByRole("combobox", { name: "Device to control" }), { target: { value: "kvm-2" } });
    await settle();
    expect(sent()).toEqual([button(272, false), ["input_set_active", { target: "kvm-2" }]]);
    expect(ctrl.getAttribute("aria-pressed")).toBe("false");
    await settle(1000);
    up(1, 1600);
    await settle();
    expect(sent().filter(([name]) => name !== "get_input_status")).toEqual([]);
  });
});

describe("control moved from elsewhere", () => {
  it("mid-drag lets the button go; the poll that confirms our own switch ends no new drag", async () => {
    await open();
    startDrag();
    sent();
    fake.input.controller.active = "kvm-2";
    await settle(1000);
    expect(sent()).toEqual([button(272, false)]);
    expect((screen.getByRole("combobox", { name: "Device to control" }) as HTMLSelectElement).value).toBe("kvm-2");

    fireEvent.change(screen.getByRole("combobox", { name: "Device to control" }), { target: { value: "kvm-1" } });
    down(1, 0, 0, 5000);
    up(1, 5050);
    down(1, 0, 0, 5200);
    move(1, 12, 0);
    await settle(1000);
    expect(fake.input.controller.active).toBe("kvm-1");
    expect(sent().filter(([name]) => name === "input_send_button")).toEqual([...click(272), button(272, true)]);
  });
});

describe("choosing the device", () => {
  it("takes control of the requested device once its link is up, once", async () => {
    await open({ states: { "kvm-1": "connecting", "kvm-2": "connected" } });
    expect(sent()).toEqual([]);
    expect(surface().className).toContain("inactive");
    expect(screen.getByText("Pick a device to control")).toBeTruthy();
    links({ "kvm-1": "connected" });
    await settle(1000);
    expect(sent()).toEqual([["input_set_active", { target: "kvm-1" }]]);
    await settle(1000);
    expect(surface().className).not.toContain("inactive");
    expect(screen.getByText(/^Move with one finger/)).toBeTruthy();
    links({ "kvm-1": "connecting" });
    await settle(1000);
    links({ "kvm-1": "connected" });
    await settle(2000);
    expect(sent()).toEqual([]);
  });

  it("“Not controlling” chosen before the link is up ends the initial choice", async () => {
    await open({ states: { "kvm-1": "connecting", "kvm-2": "connected" }, active: "kvm-2" });
    fireEvent.change(screen.getByRole("combobox", { name: "Device to control" }), { target: { value: "" } });
    await settle();
    expect(sent()).toEqual([["input_set_active", { target: null }]]);
    links({ "kvm-1": "connected" });
    await settle(2000);
    expect(sent()).toEqual([]);
    expect((screen.getByRole("combobox", { name: "Device to control" }) as HTMLSelectElement).value).toBe("");
  });

  it.each([
    ["keeps what is controlled", "kvm-2", []],
    ["takes the first connected when nothing is", null, [["input_set_active", { target: "kvm-1" }]]],
  ] as [string, string | null, unknown[]][])("opened without a device %s", async (_name, active, expected) => {
    await open({ initial: null, active });
    expect(sent()).toEqual(expected);
  });

  it("lists the connected devices in stored order", async () => {
    await open({ states: { "kvm-1": "connecting", "kvm-2": "connected" } });
    const options = [...(screen.getByRole("combobox", { name: "Device to control" }) as HTMLSelectElement).options];
    expect(options.map((o) => [o.value, o.textContent])).toEqual([
      ["", "Not controlling"],
      ["kvm-2", "tablet"],
    ]);
  });
});
