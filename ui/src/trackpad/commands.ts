// The input-sending commands that the trackpad produces. The overlay hands each to the bridge
// without waiting; their answers and failures are of no interest to the gestures.
export type InputCommand =
  | { name: "input_send_motion"; args: { dx: number; dy: number } }
  | { name: "input_send_scroll"; args: { dx: number; dy: number } }
  | { name: "input_send_button"; args: { code: number; pressed: boolean } }
  | { name: "input_send_key"; args: { code: number; pressed: boolean } }
  | { name: "input_send_text"; args: { text: string } };

export type SendInput = (command: InputCommand) => void;

// Runs a callback before the next displayed frame; tests drive it by hand.
export interface FrameScheduler {
  request(callback: () => void): number;
  cancel(handle: number): void;
}

export const animationFrames: FrameScheduler = {
  request: (callback) => requestAnimationFrame(() => callback()),
  cancel: (handle) => cancelAnimationFrame(handle),
};
