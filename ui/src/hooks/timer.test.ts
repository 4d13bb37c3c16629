import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startPoll } from "./timer";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

// Starts a poll `lateBy` ms after `since` and answers the times of its requests, from `since`.
async function ticks(lateBy: number, withSince: boolean, immediate: boolean, runFor = 3500) {
  const since = performance.now();
  const at: number[] = [];
  await vi.advanceTimersByTimeAsync(lateBy);
  const stop = startPoll(
    async () => {
      at.push(performance.now() - since);
    },
    1000,
    immediate,
    withSince ? since : null,
  );
  await vi.advanceTimersByTimeAsync(runFor - lateBy);
  stop();
  await vi.advanceTimersByTimeAsync(5000);
  return at;
}

describe("startPoll", () => {
  it.each([
    { name: "from its start", lateBy: 150, withSince: false, immediate: true, want: [150, 1150, 2150, 3150] },
    { name: "from an earlier instant", lateBy: 150, withSince: true, immediate: true, want: [150, 1000, 2000, 3000] },
    { name: "from an earlier instant, no tick at start", lateBy: 150, withSince: true, immediate: false, want: [1000, 2000, 3000] },
    { name: "from an instant a whole interval back", lateBy: 1200, withSince: true, immediate: false, want: [1200, 2200, 3200] },
  ])("ticks every interval $name", async ({ lateBy, withSince, immediate, want }) => {
    expect(await ticks(lateBy, withSince, immediate)).toEqual(want);
  });

  it("skips a tick while the previous request is in flight, and stops before its first tick", async () => {
    let release = () => {};
    let calls = 0;
    const stop = startPoll(
      () => {
        calls += 1;
        return new Promise<void>((resolve) => (release = resolve));
      },
      1000,
      true,
      performance.now() - 400,
    );
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls).toBe(1);
    release();
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toBe(2);
    stop();
    const late = startPoll(async () => void (calls += 1), 1000, false, performance.now());
    late();
    await vi.advanceTimersByTimeAsync(3000);
    expect(calls).toBe(2);
  });
});
