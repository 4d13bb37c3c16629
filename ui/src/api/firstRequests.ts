// The page's first requests, sent by the document's script before React's first render, so the
// answers travel while the page is built and mounted. Each store takes its own request once, at
// mount, in place of sending it; every later request is its own. An answer that has come by the
// time its store mounts is applied before the first frame is drawn.
import {
  getInputDevices,
  getInputStatus,
  getNetworkDevices,
  getOutputDevices,
  getSettings,
  getStreamInfo,
  getThisDevice,
} from "../commands";
import { loadPlatformInfo } from "../platform";
import type { AppSettings, AudioDevice, InputStatus, NetworkDevice, PlatformInfo, StreamInfo } from "../types";

interface FirstAnswers {
  platform: PlatformInfo;
  settings: AppSettings;
  streams: StreamInfo;
  input: InputStatus;
  network: [NetworkDevice[], NetworkDevice | null];
  inputDevices: AudioDevice[];
  outputDevices: AudioDevice[];
}

export type FirstRequest = keyof FirstAnswers;

const kept = new Map<FirstRequest, Promise<unknown>>();
// When the first requests went out (the page clock), or none before they did.
let sentAt: number | null = null;
// The answers that have come for requests still kept.
const answered = new Map<FirstRequest, unknown>();

function keep<K extends FirstRequest>(key: K, request: Promise<FirstAnswers[K]>) {
  kept.set(key, request);
  request.then(
    (value) => {
      if (kept.get(key) === request) answered.set(key, value);
    },
    // Its store reports a failure; one that no store takes is not an unhandled rejection.
    () => {},
  );
}

// In the order in which the stores would send them at mount.
export function sendFirstRequests(): void {
  kept.clear();
  answered.clear();
  sentAt = performance.now();
  keep("platform", loadPlatformInfo());
  keep("settings", getSettings());
  keep("streams", getStreamInfo());
  keep("input", getInputStatus());
  keep("network", Promise.all([getNetworkDevices(), getThisDevice()]));
  keep("inputDevices", getInputDevices());
  keep("outputDevices", getOutputDevices());
}

// When the first requests went out, on the clock of `performance.now()`; none if they did not.
export function firstRequestsSentAt(): number | null {
  return sentAt;
}

// The request sent early under `key` the first time it is asked for, else a new one from `send`.
export function firstRequest<K extends FirstRequest>(
  key: K,
  send: () => Promise<FirstAnswers[K]>,
): Promise<FirstAnswers[K]> {
  const early = kept.get(key);
  if (!early) return send();
  kept.delete(key);
  answered.delete(key);
  return early as Promise<FirstAnswers[K]>;
}

// The answer of the request sent early under `key`, when it has come and no store took it yet;
// taking it takes the request too. Lets a store hold the answer in the render that mounts it.
export function takeAnswered<K extends FirstRequest>(key: K): { value: FirstAnswers[K] } | null {
  if (!answered.has(key)) return null;
  const value = answered.get(key) as FirstAnswers[K];
  answered.delete(key);
  kept.delete(key);
  return { value };
}

// How long the first render waits for the early answers; a slower one is taken when it comes.
export const FIRST_ANSWERS_WAIT_MS = 100;

// What the canvas's nodes are drawn from. The device lists, which can take the sound server a
// while, only name a stream's device: the first render does not wait for them.
const DRAWN_FROM: readonly FirstRequest[] = ["platform", "settings", "streams", "input", "network"];

// Resolves once the early requests the nodes are drawn from have ended, or after `limitMs`,
// whichever comes first.
export function firstRequestsEnded(limitMs: number): Promise<void> {
  const drawn = DRAWN_FROM.flatMap((key) => kept.get(key) ?? []);
  const all = Promise.allSettled(drawn).then(() => {});
  return Promise.race([all, new Promise<void>((resolve) => setTimeout(resolve, limitMs))]);
}

export function forgetFirstRequestsForTests(): void {
  kept.clear();
  answered.clear();
  sentAt = null;
}
