import { getPlatformInfo } from "./commands";
import type { PlatformInfo } from "./types";

let pending: Promise<PlatformInfo> | null = null;

// One request per page load, shared by every caller; a failure is forgotten so the next call asks again.
export function loadPlatformInfo(): Promise<PlatformInfo> {
  if (!pending) {
    const request = getPlatformInfo();
    pending = request;
    request.catch(() => {
      if (pending === request) pending = null;
    });
  }
  return pending;
}

export function resetPlatformInfoForTests() {
  pending = null;
}
