import { afterEach, describe, expect, it, vi } from "vitest";
import { holdMotion, MOTION_TICK_MS, onTick, paceAnimations, PULSE_TICKS, pulseOpacity, resumeOnTicks, runMotion, stepsEasing } from "./motion";

// A stand-in for a page animation: jsdom has no Web Animations.
class FakeAnimation {
  startTime: number | null = null;
  playState: AnimationPlayState;
  easing = "linear";
  played = 0;
  constructor(
    public currentTime: number | null,
    public duration: number,
    public iterations = Infinity,
    playState: AnimationPlayState = "running",
  ) {
    this.playState = playState;
  }
  effect = {
    getTiming: () => ({ duration: this.duration, iterations: this.iterations, easing: this.easing }),
    updateTiming: ({ easing }: { easing: string }) => {
      this.easing = easing;
    },
  };
  play() {
    this.played += 1;
  }
}

class FakeCssAnimation extends FakeAnimation {
  constructor(
    public animationName: string,
    currentTime: number,
    duration: number,
  ) {
    super(currentTime, duration);
  }
}

function rootOf(animations: FakeAnimation[]): Element {
  return { getAnimations: () => animations } as unknown as Element;
}

const offTick = (time: number, tick: number) => {
  const off = time % tick;
  return Math.min(off, tick - off);
};

// The document timeline's time (jsdom has no timeline).
function setNow(time: number) {
  Object.defineProperty(document, "timeline", { value: { currentTime: time }, configurable: true });
}

afterEach(() => {
  vi.unstubAllGlobals();
  Reflect.deleteProperty(document, "timeline");
});

describe("motion clock", () => {
  it("rounds times down onto ticks and gives one step per tick", () => {
    for (const [time, tick, expected] of [
      [0, MOTION_TICK_MS, 0],
      [MOTION_TICK_MS * 3, MOTION_TICK_MS, MOTION_TICK_MS * 3],
      [MOTION_TICK_MS * 3 - 0.5, MOTION_TICK_MS, MOTION_TICK_MS * 2],
      [250, 100, 200],
    ]) {
      expect(onTick(time, tick)).toBeCloseTo(expected, 6);
    }
    for (const [duration, tick, expected] of [
      [1800, MOTION_TICK_MS, "steps(27)"],
      [800, MOTION_TICK_MS, "steps(12)"],
      [2000, 100, "steps(20)"],
      [1400, 100, "steps(14)"],
      [10, 100, "steps(1)"],
    ] as const) {
      expect(stepsEasing(duration, tick)).toBe(expected);
    }
  });

  it("puts endless animations on the clock at the phase they had, and leaves the others alone", () => {
    vi.stubGlobal("CSSAnimation", FakeCssAnimation);
    setNow(10_000);
    const dot = new FakeAnimation(700, 1800);
    const pulse = new FakeCssAnimation("node-pulse", 1234, 1400);
    const dash = new FakeCssAnimation("edge-dash", 100, 800);
    const fade = new FakeAnimation(50, 150, 1);
    const held = new FakeAnimation(300, 1800, Infinity, "paused");
    paceAnimations(rootOf([dot, pulse, dash, fade, held]));

    expect([dot.easing, pulse.easing, dash.easing, fade.easing, held.easing]).toEqual([
      "steps(27)",
      "steps(7)",
      "steps(12)",
      "linear",
      "steps(27)",
    ]);
    // Running ones restart on a tick (pulses on every PULSE_TICKS-th), within one tick of their phase.
    for (const [animation, tick] of [
      [dot, MOTION_TICK_MS],
      [pulse, MOTION_TICK_MS * PULSE_TICKS],
      [dash, MOTION_TICK_MS],
    ] as const) {
      const start = animation.startTime as number;
      expect(offTick(start, tick)).toBeLessThan(1e-6);
      const shift = 10_000 - (animation.currentTime as number) - start;
      expect(shift).toBeGreaterThanOrEqual(0);
      expect(shift).toBeLessThan(tick);
    }
    expect([fade.startTime, held.startTime]).toEqual([null, null]);

    // A second pass changes nothing already paced.
    dot.startTime = 1;
    paceAnimations(rootOf([dot]));
    expect(dot.startTime).toBe(1);
  });

  it("resumes a held animation on a tick, or plays it where no time is known", () => {
    setNow(5_000);
    const held = new FakeAnimation(420, 1800, Infinity, "paused");
    resumeOnTicks(held as unknown as Animation);
    expect(offTick(held.startTime as number, MOTION_TICK_MS)).toBeLessThan(1e-6);
    expect(5_000 - 420 - (held.startTime as number)).toBeLessThan(MOTION_TICK_MS);

    const unknown = new FakeAnimation(null, 1800, Infinity, "paused");
    resumeOnTicks(unknown as unknown as Animation);
    expect([unknown.startTime, unknown.played]).toEqual([null, 1]);
  });
});

describe("the clock's own motions", () => {
  afterEach(() => {
    vi.useRealTimers();
    holdMotion(false);
  });

  // Runs a travelling and a pulsing motion for `ms` from a clock at `start`, and answers the
  // times each was stepped with.
  function record(start: number, ms: number, during?: () => void) {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    vi.advanceTimersByTime(start - performance.now());
    const travel: number[] = [];
    const pulse: number[] = [];
    const stops = [runMotion((t) => travel.push(t)), runMotion((t) => pulse.push(t), "pulse")];
    during?.();
    vi.advanceTimersByTime(ms);
    stops.forEach((stop) => stop());
    return { travel, pulse };
  }

  it("steps travelling motions on every tick and pulses half a tick after every PULSE_TICKS-th", () => {
    const start = MOTION_TICK_MS * 30 + 5;
    const { travel, pulse } = record(start, 1000);
    // Stepped at once to the tick before, then on each tick: 15 a second.
    expect(travel[0]).toBeCloseTo(MOTION_TICK_MS * 30, 6);
    expect(travel.length).toBe(16);
    travel.forEach((t, i) => expect(t).toBeCloseTo(MOTION_TICK_MS * (30 + i), 6));
    // Pulses: 5 a second, each between two travelling steps, never with one.
    expect(pulse.length).toBeGreaterThanOrEqual(5);
    expect(pulse.length).toBeLessThanOrEqual(6);
    for (let i = 1; i < pulse.length; i++) expect(pulse[i] - pulse[i - 1]).toBeCloseTo(MOTION_TICK_MS * PULSE_TICKS, 6);
    for (const t of pulse) expect((t / MOTION_TICK_MS) % 1).toBeCloseTo(0.5, 6);
  });

  it("stands still while held and when nothing runs", () => {
    const { travel } = record(0, 1000, () => holdMotion(true));
    expect(travel.length).toBe(1);
    holdMotion(false);

    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    const stop = runMotion(() => {});
    expect(vi.getTimerCount()).toBe(1);
    stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("stops while the page is hidden and goes on from the current time when it is shown", () => {
    let state: DocumentVisibilityState = "visible";
    const visibility = vi.spyOn(document, "visibilityState", "get").mockImplementation(() => state);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    const travel: number[] = [];
    const stop = runMotion((t) => travel.push(t));
    vi.advanceTimersByTime(200);
    const before = travel.length;
    state = "hidden";
    document.dispatchEvent(new Event("visibilitychange"));
    vi.advanceTimersByTime(5000);
    expect(travel.length).toBe(before);
    state = "visible";
    document.dispatchEvent(new Event("visibilitychange"));
    vi.advanceTimersByTime(MOTION_TICK_MS);
    expect(travel.length).toBe(before + 1);
    expect(travel[travel.length - 1]).toBeGreaterThan(5000 + 200);
    stop();
    visibility.mockRestore();
  });

  it("pulses from full opacity to half and back once a period", () => {
    for (const [time, period, opacity] of [
      [0, 2000, 1],
      [1000, 2000, 0.5],
      [500, 2000, 0.75],
      [2000, 2000, 1],
      [250, 1000, 0.75],
      [-500, 1000, 0.5],
    ]) {
      expect(pulseOpacity(time, period)).toBeCloseTo(opacity, 6);
    }
  });
});
