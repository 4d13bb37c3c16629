import { useSyncExternalStore } from "react";

const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";

function subscribe(changed: () => void) {
  if (typeof window.matchMedia !== "function") return () => {};
  const query = window.matchMedia(REDUCED_MOTION);
  query.addEventListener?.("change", changed);
  return () => query.removeEventListener?.("change", changed);
}

const now = () => typeof window.matchMedia === "function" && window.matchMedia(REDUCED_MOTION).matches;

// Whether the system asks for reduced motion, following it when that changes.
export function useReducedMotion(): boolean {
  return useSyncExternalStore(subscribe, now);
}
