// The page's first requests, sent by the document's script before React's first render, so the
// answers travel while the page is built and mounted. Each store takes its own request once, at
// mount, in place of sending it; every later request is its own.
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
import type { AppSettings, AudioDevice, InputStatus, NetworkDevice, StreamInfo } from "../types";

interface FirstAnswers {
  settings: AppSettings;
  streams: StreamInfo;
  input: InputStatus;
  network: [NetworkDevice[], NetworkDevice | null];
  inputDevices: AudioDevice[];
  outputDevices: AudioDevice[];
}

export type FirstRequest = keyof FirstAnswers;

const kept = new Map<FirstRequest, Promise<unknown>>();

function keep<K extends FirstRequest>(key: K, request: Promise<FirstAnswers[K]>) {
  // Its store reports a failure; one that no store takes is not an unhandled rejection.
  request.catch(() => {});
  kept.set(key, request);
}

// In the order in which the stores would send them at mount.
export function sendFirstRequests(): void {
  kept.clear();
  loadPlatformInfo().catch(() => {});
  keep("settings", getSettings());
  keep("streams", getStreamInfo());
  keep("input", getInputStatus());
  keep("network", Promise.all([getNetworkDevices(), getThisDevice()]));
  keep("inputDevices", getInputDevices());
  keep("outputDevices", getOutputDevices());
}

// The request sent early under `key` the first time it is asked for, else a new one from `send`.
export function firstRequest<K extends FirstRequest>(
  key: K,
  send: () => Promise<FirstAnswers[K]>,
): Promise<FirstAnswers[K]> {
  const early = kept.get(key);
  if (!early) return send();
  kept.delete(key);
  return early as Promise<FirstAnswers[K]>;
}

export function forgetFirstRequestsForTests(): void {
  kept.clear();
}
