// The set-up that the page's component tests share: the page mounted on the fake back end, on
// fake timers, with the console lines it writes kept quiet.
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { App } from "../App";
import { forgetFirstRequestsForTests, sendFirstRequests } from "../api/firstRequests";
import { resetPlatformInfoForTests } from "../platform";
import { FakeBackend, type FakeOptions } from "./fakeBackend";

export const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

export const toast = () => screen.queryByRole("alert")?.querySelector(".toast-message")?.textContent ?? null;

// `prepare` sets faults and holds before the first request goes out.
export function mountPage(options: FakeOptions = {}, prepare: (fake: FakeBackend) => void = () => {}): FakeBackend {
  const fake = new FakeBackend(options);
  prepare(fake);
  window.__VENDARO_BRIDGE__ = fake.bridge;
  // The document's script asks before the first render, as the page does.
  sendFirstRequests();
  render(<App />);
  return fake;
}

// Registers the hooks around every test of the calling file.
export function pageTestHooks(before: () => void = () => {}): void {
  beforeEach(() => {
    vi.useFakeTimers();
    resetPlatformInfoForTests();
    forgetFirstRequestsForTests();
    before();
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "debug").mockImplementation(() => {});
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    vi.restoreAllMocks();
    delete window.__VENDARO_BRIDGE__;
  });
}
