// A repeating tick that skips while the previous request of the same poll is still in flight,
// so polls do not pile up behind a command that holds the back end's locks.
// With `since` (a `performance.now()` instant, such as when the poll's first request went out)
// the ticks fall every `intervalMs` from then rather than from now; one already due comes at once.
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
  let repeat: ReturnType<typeof setInterval> | undefined;
  const firstWait = since === null ? intervalMs : since + intervalMs - performance.now();
  const first = setTimeout(() => {
    tick();
    repeat = setInterval(tick, intervalMs);
  }, Math.min(intervalMs, Math.max(0, firstWait)));
  return () => {
    stopped = true;
    clearTimeout(first);
    clearInterval(repeat);
  };
}
