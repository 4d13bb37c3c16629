import { BUTTON_CODE } from "../keys/keyCodes";
import { animationFrames, type FrameScheduler, type SendInput } from "./commands";

export const TAP_MAX_MS = 220;
export const TAP_MAX_TRAVEL = 8;
export const DOUBLE_TAP_MS = 300;
export const SCROLL_GAIN = 3;
export const MOTION_GAIN = 1.2;

// Pointer motion for a move of d pixels: faster moves go further, up to 3.5 times.
export function accel(d: number): number {
  return d * MOTION_GAIN * (1 + Math.min(Math.abs(d) / 10, 2.5));
}

// Turns the pointer events of the trackpad surface into input commands: one finger moves, taps
// click (one, two or three fingers: left, right, middle), two fingers scroll, and a tap followed by
// a drag holds the left button. Motion and scrolling are batched to one command each per frame.
// Times are in milliseconds on any one clock (event time stamps).
export class TrackpadGestures {
  private readonly pointers = new Map<number, { x: number; y: number }>();
  private startTime = 0;
  private mostPointers = 0;
  private travel = 0;
  // None after a drag or a tap of several fingers, so only a one-finger tap arms a drag.
  private lastTapTime: number | null = null;
  private dragging = false;
  private dragCandidate = false;
  private motion = { dx: 0, dy: 0 };
  private scroll = { dx: 0, dy: 0 };
  private frame: number | null = null;

  constructor(
    private readonly send: SendInput,
    private readonly frames: FrameScheduler = animationFrames,
  ) {}

  get isDragging(): boolean {
    return this.dragging;
  }

  pointerDown(id: number, x: number, y: number, time: number): void {
    this.pointers.set(id, { x, y });
    if (this.pointers.size === 1) {
      this.startTime = time;
      this.mostPointers = 1;
      this.travel = 0;
      this.dragCandidate = this.lastTapTime !== null && time - this.lastTapTime < DOUBLE_TAP_MS;
    } else {
      this.mostPointers = Math.max(this.mostPointers, this.pointers.size);
      this.dragCandidate = false;
    }
  }

  pointerMove(id: number, x: number, y: number): void {
    const last = this.pointers.get(id);
    if (!last) return;
    const dx = x - last.x;
    const dy = y - last.y;
    this.pointers.set(id, { x, y });
    this.travel += Math.sqrt(dx * dx + dy * dy);
    const count = this.pointers.size;
    if (count === 1) {
      if (this.dragCandidate && !this.dragging && this.travel > TAP_MAX_TRAVEL) {
        this.dragging = true;
        this.button(BUTTON_CODE.LEFT, true);
      }
      this.motion.dx += accel(dx);
      this.motion.dy += accel(dy);
    } else if (count === 2) {
      // Each finger adds its half; the horizontal sign is reversed.
      this.scroll.dx += (-dx / 2) * SCROLL_GAIN;
      this.scroll.dy += (dy / 2) * SCROLL_GAIN;
    } else {
      return;
    }
    if (this.frame === null) this.frame = this.frames.request(() => this.onFrame());
  }

  // Pointer up or cancel.
  pointerUp(id: number, time: number): void {
    if (!this.pointers.delete(id) || this.pointers.size > 0) return;
    if (this.dragging) {
      this.dragging = false;
      this.button(BUTTON_CODE.LEFT, false);
      this.lastTapTime = null;
    } else if (time - this.startTime <= TAP_MAX_MS && this.travel <= TAP_MAX_TRAVEL * this.mostPointers) {
      const code =
        this.mostPointers === 1 ? BUTTON_CODE.LEFT : this.mostPointers === 2 ? BUTTON_CODE.RIGHT : BUTTON_CODE.MIDDLE;
      this.button(code, true);
      this.button(code, false);
      this.lastTapTime = this.mostPointers === 1 ? time : null;
    }
  }

  // The trackpad goes away or changes target: a held button is released, and motion still waiting
  // for its frame is dropped.
  end(): void {
    if (this.frame !== null) this.frames.cancel(this.frame);
    this.frame = null;
    this.motion = { dx: 0, dy: 0 };
    this.scroll = { dx: 0, dy: 0 };
    if (this.dragging) this.send({ name: "input_send_button", args: { code: BUTTON_CODE.LEFT, pressed: false } });
    this.dragging = false;
    this.dragCandidate = false;
    this.pointers.clear();
    this.lastTapTime = null;
  }

  private onFrame(): void {
    this.frame = null;
    this.flush();
  }

  private flush(): void {
    const { motion, scroll } = this;
    if (motion.dx !== 0 || motion.dy !== 0) this.send({ name: "input_send_motion", args: { ...motion } });
    if (scroll.dx !== 0 || scroll.dy !== 0) this.send({ name: "input_send_scroll", args: { ...scroll } });
    this.motion = { dx: 0, dy: 0 };
    this.scroll = { dx: 0, dy: 0 };
  }

  // Motion still waiting for its frame goes first, so a click or a drop lands where the pointer is.
  private button(code: number, pressed: boolean): void {
    if (this.frame !== null) {
      this.frames.cancel(this.frame);
      this.frame = null;
      this.flush();
    }
    this.send({ name: "input_send_button", args: { code, pressed } });
  }
}
