import type { InputStatus, InputTarget } from "../canvas/records";
import { animationFrames, type FrameScheduler, type SendInput } from "./commands";
import { TrackpadGestures } from "./gestures";
import { HiddenFieldTyping, TrackpadKeys } from "./keyboard";

export interface TrackpadSession {
  gestures: TrackpadGestures;
  keys: TrackpadKeys;
  field: HiddenFieldTyping;
  // Call on unmount, on "Done" (before control is switched off) and when the target changes: a held
  // drag button is released first, pending motion is dropped and latches are let go.
  end(): void;
}

export function createTrackpadSession(send: SendInput, frames: FrameScheduler = animationFrames): TrackpadSession {
  const gestures = new TrackpadGestures(send, frames);
  const keys = new TrackpadKeys(send);
  const field = new HiddenFieldTyping(keys);
  return {
    gestures,
    keys,
    field,
    end() {
      gestures.end();
      keys.end();
      field.reset();
    },
  };
}

// The stored targets, in order, whose link the controller reports as connected.
export function connectedTargets(status: InputStatus): InputTarget[] {
  const connected = new Set(status.controller.targets.filter((t) => t.state === "connected").map((t) => t.id));
  return status.settings.targets.filter((target) => connected.has(target.id));
}

// The target to take control of when the trackpad opens: the requested one once it is connected,
// else (without a request, and when nothing is controlled yet) the first connected one. Null means
// no choice yet; the overlay asks again whenever the number of connected targets changes, until it
// has chosen once.
export function initialTargetChoice(status: InputStatus, requested: string | null): string | null {
  const connected = connectedTargets(status);
  if (requested !== null) return connected.find((t) => t.id === requested)?.id ?? null;
  if (status.controller.active !== null) return null;
  return connected[0]?.id ?? null;
}
