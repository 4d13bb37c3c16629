import { useEffect, useLayoutEffect, useState } from "react";
import { takeAnswered } from "../api/firstRequests";
import { loadPlatformInfo } from "../platform";
import type { PlatformInfo } from "../types";

// Asks once at mount; after a failure the sections it gates stay hidden for this page load.
export function usePlatformInfo(): PlatformInfo | null {
  const [platform, setPlatform] = useState<PlatformInfo | null>(null);
  // An answer already in is held before the first frame; the shared request answers the same.
  useLayoutEffect(() => {
    const early = takeAnswered("platform");
    if (early) setPlatform(early.value);
  }, []);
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
