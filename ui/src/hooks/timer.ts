// A tick every `intervalMs`. With `since` (a `performance.now()` instant, such as when the first
// requests went out) the ticks fall every `intervalMs` from then rather than from now; one
// already due comes at once.
export function startTicks(tick: () => void, intervalMs: number, since: number | null = null): () => void {
  let repeat: ReturnType<typeof setInterval> | undefined;
  const firstWait = since === null ? intervalMs : since + intervalMs - performance.now();
  const first = setTimeout(() => {
    tick();
    repeat = setInterval(tick, intervalMs);
  }, Math.min(intervalMs, Math.max(0, firstWait)));
  return () => {
    clearTimeout(first);
    clearInterval(repeat);
  };
}

// A repeating request that skips a tick while the previous request of the same poll is still in
// flight, so polls do not pile up behind a command that holds the back end's locks.
export function startPoll(
  run: () => Promise<unknown>,
  intervalMs: number,
  immediate = true,
  since: number | null = null,
): () => void {
  let inFlight = false;
  let stopped = false;
  const tick = () => {
    if (stopped || inFlight) return;
    inFlight = true;
    run()
      .catch(() => {})
      .finally(() => {
        inFlight = false;
      });
  };
  if (immediate) tick();
  const stop = startTicks(tick, intervalMs, since);
  return () => {
    stopped = true;
    stop();
  };
}
