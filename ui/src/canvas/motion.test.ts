import { afterEach, describe, expect, it, vi } from "vitest";
import { MOTION_TICK_MS, onTick, paceAnimations, resumeOnTicks, stepsEasing } from "./motion";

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
      [1800, MOTION_TICK_MS, "steps(54)"],
      [800, MOTION_TICK_MS, "steps(24)"],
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
    const pulse = new FakeCssAnimation("pulse", 1234, 2000);
    const dash = new FakeCssAnimation("edge-dash", 100, 800);
    const fade = new FakeAnimation(50, 150, 1);
    const held = new FakeAnimation(300, 1800, Infinity, "paused");
    paceAnimations(rootOf([dot, pulse, dash, fade, held]));

    expect([dot.easing, pulse.easing, dash.easing, fade.easing, held.easing]).toEqual([
      "steps(54)",
      "steps(20)",
      "steps(24)",
      "linear",
      "steps(54)",
    ]);
    // Running ones restart on a tick (pulses on every third), within one tick of their phase.
    for (const [animation, tick] of [
      [dot, MOTION_TICK_MS],
      [pulse, MOTION_TICK_MS * 3],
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
