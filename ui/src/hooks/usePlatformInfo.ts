import { useEffect, useState } from "react";
import { loadPlatformInfo } from "../platform";
import type { PlatformInfo } from "../types";

// Asks once at mount; after a failure the sections it gates stay hidden for this page load.
export function usePlatformInfo(): PlatformInfo | null {
  const [platform, setPlatform] = useState<PlatformInfo | null>(null);
  useEffect(() => {
    let live = true;
    loadPlatformInfo()
      .then((info) => {
        if (live) setPlatform(info);
      })
      .catch((failure) => console.error("Failed to get platform info:", failure));
    return () => {
      live = false;
    };
  }, []);
  return platform;
}
