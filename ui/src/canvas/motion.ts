// Pacing of the canvas's endless animations. The window draws the page in software, and every
// frame in which something moves costs a repaint of the area that holds all that moved, which
// with many active edges is most of the canvas. So the animations step instead of gliding, all
// on one clock: things that travel (the moving dots, dashes, spinners) 30 times a second, the
// slow pulses of glows and dots 10 times, on every third of those ticks, so the page redraws at
// most 30 times a second at rest whatever the number of animations.

export const MOTION_TICK_MS = 1000 / 30;
const PULSE_TICKS = 3;
const PULSES = new Set(["pulse", "node-pulse"]);

// The start of the tick at or before `time`, on the document timeline.
export function onTick(time: number, tick = MOTION_TICK_MS): number {
  return Math.floor(time / tick + 1e-6) * tick;
}

function timelineNow(): number | null {
  const now = document.timeline?.currentTime;
  return typeof now === "number" ? now : null;
}

function durationOf(animation: Animation): number | null {
  const duration = animation.effect?.getTiming().duration;
  return typeof duration === "number" && duration > 0 ? duration : null;
}

function tickOf(animation: Animation): number {
  const name = typeof CSSAnimation !== "undefined" && animation instanceof CSSAnimation ? animation.animationName : "";
  return PULSES.has(name) ? MOTION_TICK_MS * PULSE_TICKS : MOTION_TICK_MS;
}

// Steps for one iteration of `duration` ms, one per tick.
export function stepsEasing(duration: number, tick = MOTION_TICK_MS): string {
  return `steps(${Math.max(1, Math.round(duration / tick))})`;
}

// Restarts a running or paused animation at the phase it has, its start moved onto the clock's
// ticks (within one tick of where it was).
export function resumeOnTicks(animation: Animation, tick = tickOf(animation)): void {
  const now = timelineNow();
  const at = animation.currentTime;
  if (now === null || typeof at !== "number") {
    animation.play();
    return;
  }
  animation.startTime = onTick(now - at, tick);
}

const paced = new WeakSet<Animation>();

// Puts every endless animation below `root` not yet paced on the clock.
export function paceAnimations(root: Element): void {
  if (typeof root.getAnimations !== "function") return;
  for (const animation of root.getAnimations({ subtree: true })) {
    if (paced.has(animation)) continue;
    const effect = animation.effect;
    const duration = durationOf(animation);
    if (!effect || duration === null || effect.getTiming().iterations !== Infinity) continue;
    paced.add(animation);
    const tick = tickOf(animation);
    effect.updateTiming({ easing: stepsEasing(duration, tick) });
    if (animation.playState === "running") resumeOnTicks(animation, tick);
  }
}
