// Pacing of the canvas's endless animations. The window draws the page in software, and every
// page update costs a fixed millisecond or two in the web process and in the window's own, plus
// a repaint of the box that holds everything that changed in it (of all of it, when the changes
// are many small pieces far apart). So the animations step instead of gliding, on one clock:
// things that travel (the moving dots, dashes, spinners) 15 times a second, the slow pulses of
// the status dots 5 times a second, half a step after the travelling ones, so that a pulse and a
// moving dot far from it are not repainted as one box with everything between them.
//
// The motions that run at rest (the moving dots and the status dots' pulses) are stepped by the
// clock below, which writes their styles itself: the engine services style animations on every
// display frame even when their step has not changed. Style animations are kept for what only
// runs for a moment (connecting edges and nodes, spinners) and are paced on the same steps.

export const MOTION_TICK_MS = 1000 / 15;
// The clock runs in half steps: travelling motions on the even ones, pulses between them.
const HALF_TICK_MS = MOTION_TICK_MS / 2;
export const PULSE_TICKS = 3;
const PULSES = new Set(["node-pulse"]);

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

// The clock's motions. A travelling motion steps on every tick, a pulse on every PULSE_TICKS-th
// tick, half a tick later; all that step at one time change in the same page update. The clock
// stands still while there is nothing to run, while it is held (a moving view) and while the page
// is hidden.
export type MotionKind = "travel" | "pulse";
type Motion = { step: (time: number) => void; every: number; phase: number };
const motions = new Set<Motion>();
let timer: ReturnType<typeof setTimeout> | undefined;
let held = false;
// The last half tick stepped: a timer can fire a little early (delays are whole milliseconds).
let lastHalf = -Infinity;

const clockNow = () => performance.now();
const isHidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";

// The first half tick after `after` on which `motion` steps.
function nextHalfTick(motion: Motion, after: number): number {
  return after + 1 + ((((motion.phase - after - 1) % motion.every) + motion.every) % motion.every);
}

function schedule(): void {
  clearTimeout(timer);
  timer = undefined;
  if (held || motions.size === 0 || isHidden()) return;
  const now = clockNow();
  const current = Math.max(Math.floor(now / HALF_TICK_MS + 1e-6), lastHalf);
  let next = Infinity;
  for (const motion of motions) next = Math.min(next, nextHalfTick(motion, current));
  timer = setTimeout(runTick, Math.max(0, next * HALF_TICK_MS - now));
}

function runTick(): void {
  timer = undefined;
  // A late timer still steps to the half tick it is in; one it slept through is skipped.
  const half = Math.round(clockNow() / HALF_TICK_MS);
  if (half > lastHalf) {
    lastHalf = half;
    for (const motion of [...motions]) if (half % motion.every === motion.phase) motion.step(half * HALF_TICK_MS);
  }
  schedule();
}

// Runs `step` with the clock's time on the ticks of its kind until the returned function is
// called; it is stepped once at once, to the last tick it would have run on.
export function runMotion(step: (time: number) => void, kind: MotionKind = "travel"): () => void {
  const motion = kind === "travel" ? { step, every: 2, phase: 0 } : { step, every: 2 * PULSE_TICKS, phase: 1 };
  motions.add(motion);
  const current = Math.floor(clockNow() / HALF_TICK_MS + 1e-6);
  step((nextHalfTick(motion, current) - motion.every) * HALF_TICK_MS);
  schedule();
  return () => {
    motions.delete(motion);
    if (motions.size === 0) schedule();
  };
}

// Holds the clock's motions where they are, or lets them go on from the current time.
export function holdMotion(hold: boolean): void {
  if (held === hold) return;
  held = hold;
  schedule();
}

if (typeof document !== "undefined") document.addEventListener("visibilitychange", schedule);

// The opacity of a pulsing dot at `time`: from 1 down to .5 and back once a `period`, easing in
// and out.
export function pulseOpacity(time: number, period: number): number {
  const phase = (((time % period) + period) % period) / period;
  return 0.75 + 0.25 * Math.cos(2 * Math.PI * phase);
}
