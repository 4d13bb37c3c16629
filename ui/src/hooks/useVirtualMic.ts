import { useEffect, useState } from "react";
import { getVirtualMicDeviceId, getVirtualMicStatus } from "../commands";
import type { PlatformInfo, VirtualMicStatus } from "../types";

export const VIRTUAL_MIC_POLL_MS = 3000;
export const VIRTUAL_MIC_POLL_TRIES = 10;

export interface VirtualMicStore {
  status: VirtualMicStatus | null;
  deviceId: string | null;
  error: string | null;
  busy: boolean;
  setError(text: string | null): void;
}

// Polls only where the build has a virtual microphone, until it is active or tries run out.
export function useVirtualMic(platform: PlatformInfo | null): VirtualMicStore {
  const [status, setStatus] = useState<VirtualMicStatus | null>(null);
  const [deviceId, setDeviceId] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const supported = platform?.supports_virtual_mic === true;

  useEffect(() => {
    if (!supported) return;
    let tries = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let live = true;
    const read = async () => {
      tries += 1;
      let active = false;
      try {
        const [next, id] = await Promise.all([getVirtualMicStatus(), getVirtualMicDeviceId()]);
        if (!live) return;
        setStatus(next);
        setDeviceId(id);
        active = next.is_active;
      } catch (failure) {
        console.error("Failed to get virtual microphone status:", failure);
      }
      if (live && !active && tries < VIRTUAL_MIC_POLL_TRIES) timer = setTimeout(read, VIRTUAL_MIC_POLL_MS);
    };
    void read();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [supported]);

  return { status, deviceId, error, busy: false, setError };
}
