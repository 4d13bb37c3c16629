// A repeating tick that skips while the previous request of the same poll is still in flight,
// so polls do not pile up behind a command that holds the back end's locks.
export function startPoll(run: () => Promise<unknown>, intervalMs: number, immediate = true): () => void {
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
  const handle = setInterval(tick, intervalMs);
  return () => {
    stopped = true;
    clearInterval(handle);
  };
}
