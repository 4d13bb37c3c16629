import { describe, expect, it } from "vitest";
import { inputStatus, link, target } from "../canvas/testFixtures";
import type { FrameScheduler, InputCommand } from "./commands";
import { accel } from "./gestures";
import { FIELD_SENTINEL } from "./keyboard";
import { connectedTargets, createTrackpadSession, initialTargetChoice } from "./session";

// A frame scheduler driven by the test.
function manualFrames() {
  const callbacks = new Map<number, () => void>();
  let next = 1;
  const frames: FrameScheduler = {
    request(callback) {
      callbacks.set(next, callback);
      return next++;
    },
    cancel(handle) {
      callbacks.delete(handle);
    },
  };
  const run = () => {
    const due = [...callbacks.values()];
    callbacks.clear();
    due.forEach((callback) => callback());
  };
  return { frames, run, pending: () => callbacks.size };
}

function setup() {
  const sent: InputCommand[] = [];
  const clock = manualFrames();
  const session = createTrackpadSession((command) => sent.push(command), clock.frames);
  return { sent, session, ...clock, g: session.gestures };
}

const button = (code: number, pressed: boolean): InputCommand => ({ name: "input_send_button", args: { code, pressed } });
const key = (code: number, pressed: boolean): InputCommand => ({ name: "input_send_key", args: { code, pressed } });
const text = (t: string): InputCommand => ({ name: "input_send_text", args: { text: t } });
const click = (code: number) => [button(code, true), button(code, false)];
const tap = (code: number) => [key(code, true), key(code, false)];
const kinds = (sent: InputCommand[]) => sent.map((c) => c.name);

describe("gestures", () => {
  type Step = ["down", number, number, number, number] | ["move", number, number, number] | ["up", number, number] | ["frame"];
  it.each([
    ["a 150 ms tap within 5 px", [["down", 1, 0, 0, 0], ["move", 1, 3, 4], ["up", 1, 150]], [{ name: "input_send_motion", args: { dx: accel(3), dy: accel(4) } }, ...click(272)]],
    ["a tap of exactly 220 ms", [["down", 1, 0, 0, 0], ["up", 1, 220]], click(272)],
    ["a touch of 221 ms", [["down", 1, 0, 0, 0], ["up", 1, 221]], []],
    ["a two-finger tap travelling 12 px in all", [["down", 1, 0, 0, 0], ["down", 2, 50, 0, 10], ["move", 1, 6, 0], ["move", 2, 56, 0], ["up", 1, 100], ["up", 2, 120], ["frame"]], [{ name: "input_send_scroll", args: { dx: -18, dy: 0 } }, ...click(273)]],
    ["a three-finger tap", [["down", 1, 0, 0, 0], ["down", 2, 9, 0, 5], ["down", 3, 20, 0, 10], ["up", 2, 100], ["up", 1, 110], ["up", 3, 120]], click(274)],
    ["a double tap", [["down", 1, 0, 0, 0], ["up", 1, 80], ["down", 1, 0, 0, 200], ["up", 1, 260]], [...click(272), ...click(272)]],
  ] as [string, Step[], InputCommand[]][])("%s", (_name, steps, expected) => {
    const { sent, g, run } = setup();
    for (const step of steps) {
      if (step[0] === "down") g.pointerDown(step[1], step[2], step[3], step[4]);
      else if (step[0] === "move") g.pointerMove(step[1], step[2], step[3]);
      else if (step[0] === "up") g.pointerUp(step[1], step[2]);
      else run();
    }
    expect(sent).toEqual(expected);
  });

  it("moves instead of clicking after 9 px", () => {
    const { sent, g, run } = setup();
    g.pointerDown(1, 0, 0, 0);
    g.pointerMove(1, 9, 0);
    run();
    g.pointerUp(1, 150);
    expect(sent).toEqual([{ name: "input_send_motion", args: { dx: accel(9), dy: 0 } }]);
  });

  it.each([
    [2, 2.88],
    [-2, -2.88],
    [30, 126],
    [100, 420],
    [0, 0],
  ])("moves %i px by %f", (d, expected) => expect(accel(d)).toBeCloseTo(expected, 10));

  it("scrolls a two-finger swipe by 30", () => {
    const { sent, g, run } = setup();
    g.pointerDown(1, 0, 0, 0);
    g.pointerDown(2, 40, 0, 0);
    g.pointerMove(1, 0, 10);
    g.pointerMove(2, 40, 10);
    run();
    g.pointerMove(1, 10, 10);
    g.pointerMove(2, 50, 10);
    run();
    expect(sent).toEqual([
      { name: "input_send_scroll", args: { dx: 0, dy: 30 } },
      { name: "input_send_scroll", args: { dx: -30, dy: 0 } },
    ]);
  });

  it("sends one motion command for fifty moves in one frame", () => {
    const { sent, g, run, pending } = setup();
    g.pointerDown(1, 0, 0, 0);
    for (let i = 1; i <= 50; i++) g.pointerMove(1, i * 2, 0);
    expect(pending()).toBe(1);
    expect(sent).toEqual([]);
    run();
    expect(sent).toHaveLength(1);
    expect(sent[0].name).toBe("input_send_motion");
    expect((sent[0].args as { dx: number }).dx).toBeCloseTo(50 * 2.88, 9);
    run();
    expect(sent).toHaveLength(1);
  });

  it("ignores pointers it never saw and three-finger moves", () => {
    const { sent, g, run, pending } = setup();
    g.pointerMove(7, 100, 100);
    g.pointerUp(7, 10);
    g.pointerDown(1, 0, 0, 0);
    g.pointerDown(2, 0, 0, 0);
    g.pointerDown(3, 0, 0, 0);
    g.pointerMove(3, 50, 50);
    expect(pending()).toBe(0);
    run();
    expect(sent).toEqual([]);
  });

  it("drags after a tap: left button down, motion with it held, up on lift; then no drag candidate", () => {
    const { sent, g, run } = setup();
    g.pointerDown(1, 0, 0, 1000);
    g.pointerUp(1, 1050);
    g.pointerDown(1, 0, 0, 1200);
    g.pointerMove(1, 5, 0);
    g.pointerMove(1, 10, 0);
    expect(g.isDragging).toBe(true);
    run();
    g.pointerMove(1, 20, 0);
    g.pointerUp(1, 1600);
    expect(sent).toEqual([
      ...click(272),
      { name: "input_send_motion", args: { dx: accel(5), dy: 0 } },
      button(272, true),
      { name: "input_send_motion", args: { dx: accel(5), dy: 0 } },
      // The last move reaches the device before the drop.
      { name: "input_send_motion", args: { dx: accel(10), dy: 0 } },
      button(272, false),
    ]);
    sent.length = 0;
    g.pointerDown(1, 0, 0, 1650);
    g.pointerMove(1, 20, 0);
    g.pointerUp(1, 1700);
    run();
    expect(kinds(sent)).toEqual(["input_send_motion"]);
  });

  it("arms no drag on a first touch early in the clock", () => {
    const { sent, g, run } = setup();
    g.pointerDown(1, 0, 0, 10);
    g.pointerMove(1, 20, 0);
    run();
    g.pointerUp(1, 100);
    expect(kinds(sent)).toEqual(["input_send_motion"]);
  });

  it("releases the left button first when ended mid-drag, and drops pending motion", () => {
    const { sent, session, g, run, pending } = setup();
    g.pointerDown(1, 0, 0, 1000);
    g.pointerUp(1, 1050);
    g.pointerDown(1, 0, 0, 1100);
    g.pointerMove(1, 12, 0);
    session.keys.toggleLatch(29);
    sent.length = 0;
    session.end();
    expect(sent).toEqual([button(272, false)]);
    expect(pending()).toBe(0);
    expect(session.keys.latched).toEqual([]);
    g.pointerUp(1, 1200);
    run();
    expect(sent).toEqual([button(272, false)]);
    session.end();
    expect(sent).toHaveLength(1);
  });
});

describe("keys and latches", () => {
  it("taps a key inside the latched modifiers in order and unlatches them", () => {
    const { sent, session } = setup();
    session.keys.toggleLatch(56);
    session.keys.toggleLatch(42);
    expect(session.keys.isLatched(42)).toBe(true);
    session.keys.tapKey(1);
    expect(sent).toEqual([key(56, true), key(42, true), ...tap(1), key(42, false), key(56, false)]);
    expect(session.keys.latched).toEqual([]);
  });

  it("unlatches a modifier pressed twice", () => {
    const { sent, session } = setup();
    session.keys.toggleLatch(29);
    session.keys.toggleLatch(29);
    session.keys.tapKey(111);
    expect(sent).toEqual(tap(111));
  });

  it.each([
    ["c with Ctrl", [29], "c", [key(29, true), ...tap(46), key(29, false)], []],
    ["C with Ctrl", [29], "C", [key(29, true), key(42, true), ...tap(46), key(42, false), key(29, false)], []],
    ["C with Shift", [42], "C", [key(42, true), ...tap(46), key(42, false)], []],
    ["c alone", [], "c", [text("c")], []],
    ["é with Ctrl", [29], "é", [], [29]],
    ["ab with Ctrl", [29], "ab", [key(29, true), ...tap(30), key(29, false), key(29, true), ...tap(48), key(29, false)], []],
    ["a line break", [], "a\r\nb\rc\n", [text("a"), ...tap(28), text("b"), ...tap(28), text("c"), ...tap(28)], []],
    ["a line break with Ctrl", [29], "\n", [key(29, true), ...tap(28), key(29, false)], []],
    ["an emoji", [], "😀", [text("😀")], []],
    ["a lone surrogate", [], "\ud83d", [], []],
  ] as [string, number[], string, InputCommand[], number[]][])("types %s", (_name, latched, typed, expected, after) => {
    const { sent, session } = setup();
    latched.forEach((code) => session.keys.toggleLatch(code));
    session.keys.typeText(typed);
    expect(sent).toEqual(expected);
    expect(session.keys.latched).toEqual(after);
  });
});

describe("hidden field", () => {
  const S = FIELD_SENTINEL;
  type Input = [value: string, reset: boolean];
  it.each([
    ["typing", [[`${S}h`, false], [`${S}hi`, false]], [text("h"), text("i")]],
    ["Backspace in the empty-looking field", [["", true]], tap(14)],
    ["Enter", [[`${S}\n`, true]], tap(28)],
    ["an emoji typed and deleted", [[`${S}😀`, false], [S, false]], [text("😀"), ...tap(14)]],
    ["a correction", [[`${S}teh`, false], [`${S}the`, false]], [text("t"), text("e"), text("h"), ...tap(14), ...tap(14), text("h"), text("e")]],
    ["a replaced emoji", [[`${S}👍`, false], [`${S}👎`, false]], [text("👍"), ...tap(14), text("👎")]],
    ["sentinels left in pasted text", [[`${S}a${S}b`, false]], [text("a"), text("b")]],
  ] as [string, Input[], InputCommand[]][])("%s", (_name, inputs, expected) => {
    const { sent, session } = setup();
    for (const [value, reset] of inputs) expect(session.field.input(value)).toBe(reset);
    expect(sent).toEqual(expected);
  });

  it("types a paste of 100 characters one by one and then resets", () => {
    const { sent, session } = setup();
    const paste = "x".repeat(100);
    expect(session.field.input(S + paste)).toBe(true);
    expect(sent).toHaveLength(100);
    expect(sent.every((c) => c.name === "input_send_text")).toBe(true);
    sent.length = 0;
    expect(session.field.input(`${S}y`)).toBe(false);
    expect(sent).toEqual([text("y")]);
  });

  it("counts the reset length in characters", () => {
    const { session } = setup();
    expect(session.field.input(S + "😀".repeat(63))).toBe(false);
    expect(session.field.input(S + "😀".repeat(64))).toBe(true);
  });

  it("types composition text as it changes and resets only when it ends", () => {
    const { sent, session } = setup();
    session.field.compositionStart();
    expect(session.field.input(`${S}n`)).toBe(false);
    expect(session.field.input(`${S}ñ`)).toBe(false);
    expect(session.field.input(`${S}ñ\n`)).toBe(false);
    expect(session.field.compositionEnd(`${S}ñ\n`)).toBe(true);
    expect(sent).toEqual([text("n"), ...tap(14), text("ñ"), ...tap(28)]);
  });

  it("sends Backspaces without the latched modifiers and keeps them latched", () => {
    const { sent, session } = setup();
    session.field.input(`${S}a`);
    session.keys.toggleLatch(29);
    sent.length = 0;
    session.field.input(S);
    expect(sent).toEqual(tap(14));
    expect(session.keys.latched).toEqual([29]);
  });
});

describe("initial control", () => {
  const status = (active: string | null, states: [string, "connected" | "connecting"][]) =>
    inputStatus({
      targets: [target("kvm-1", "10.0.0.2", null), target("kvm-2", "10.0.0.3", null), target("kvm-3", "10.0.0.4", null)],
      links: states.map(([id, state]) => link(id, state)),
      active,
    });

  it("lists connected targets in stored order", () => {
    const s = status(null, [["kvm-3", "connected"], ["kvm-1", "connected"], ["kvm-2", "connecting"]]);
    expect(connectedTargets(s).map((t) => t.id)).toEqual(["kvm-1", "kvm-3"]);
  });

  it.each([
    ["the requested target once connected", null, [["kvm-2", "connected"]], "kvm-2", "kvm-2"],
    ["nothing while the requested one connects", null, [["kvm-1", "connected"], ["kvm-2", "connecting"]], "kvm-2", null],
    ["the first connected without a request", null, [["kvm-3", "connected"], ["kvm-2", "connected"]], null, "kvm-2"],
    ["nothing when something is controlled", "kvm-3", [["kvm-1", "connected"]], null, null],
    ["nothing when nothing is connected", null, [], null, null],
  ] as [string, string | null, [string, "connected" | "connecting"][], string | null, string | null][])(
    "chooses %s",
    (_name, active, states, requested, chosen) => {
      expect(initialTargetChoice(status(active, states), requested)).toBe(chosen);
    },
  );
});
