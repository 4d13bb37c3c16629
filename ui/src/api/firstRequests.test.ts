import { afterEach, describe, expect, it, vi } from "vitest";
import { resetPlatformInfoForTests } from "../platform";
import {
  firstRequest,
  firstRequestsEnded,
  forgetFirstRequestsForTests,
  sendFirstRequests,
  takeAnswered,
} from "./firstRequests";

// Answers each command with its name and how many times it was asked, or fails the ones listed.
// A plain function, not a spy: a spy watches the promises it returns, which would hide a
// rejection that nobody handles.
// Commands listed in `held` answer only when released.
function installBridge(failing: string[] = [], held: string[] = []) {
  const calls: string[] = [];
  const waiting: (() => void)[] = [];
  window.__VENDARO_BRIDGE__ = {
    invoke: async (command: string) => {
      calls.push(command);
      const n = calls.filter((c) => c === command).length;
      if (held.includes(command)) await new Promise<void>((resolve) => waiting.push(resolve));
      if (failing.includes(command)) throw `${command} failed`;
      return `${command} #${n}`;
    },
  };
  return Object.assign(calls, { release: () => waiting.splice(0).forEach((go) => go()) });
}

const answersIn = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => {
  delete window.__VENDARO_BRIDGE__;
  resetPlatformInfoForTests();
  forgetFirstRequestsForTests();
});

describe("the first requests", () => {
  it("go out at once in the stores' order", () => {
    const calls = installBridge();
    sendFirstRequests();
    expect([...calls]).toEqual([
      "get_platform_info",
      "get_settings",
      "get_stream_info",
      "get_input_status",
      "get_network_devices",
      "get_this_device",
      "get_input_devices",
      "get_output_devices",
    ]);
  });

  it.each([
    { key: "settings" as const, command: "get_settings" },
    { key: "streams" as const, command: "get_stream_info" },
    { key: "input" as const, command: "get_input_status" },
    { key: "inputDevices" as const, command: "get_input_devices" },
    { key: "outputDevices" as const, command: "get_output_devices" },
  ])("$key is taken once; the next ask sends its own request", async ({ key, command }) => {
    const calls = installBridge();
    sendFirstRequests();
    const send = vi.fn(() => window.__VENDARO_BRIDGE__!.invoke(command, {}) as Promise<never>);
    await expect(firstRequest(key, send)).resolves.toBe(`${command} #1`);
    expect(send).not.toHaveBeenCalled();
    await expect(firstRequest(key, send)).resolves.toBe(`${command} #2`);
    expect(send).toHaveBeenCalledTimes(1);
    expect(calls.filter((c) => c === command)).toHaveLength(2);
  });

  it("hands the network poll both answers of one early pair", async () => {
    installBridge();
    sendFirstRequests();
    const send = vi.fn(async () => [[], null] as [never[], null]);
    await expect(firstRequest("network", send)).resolves.toEqual(["get_network_devices #1", "get_this_device #1"]);
    expect(send).not.toHaveBeenCalled();
  });

  it("pass a failure to the store that takes it, and one never taken goes unreported", async () => {
    installBridge(["get_settings", "get_input_devices"]);
    sendFirstRequests();
    await expect(firstRequest("settings", async () => ({}) as never)).rejects.toBe("get_settings failed");
    // The failed capture list is never taken: it must not surface as an unhandled rejection.
    await new Promise((resolve) => setTimeout(resolve, 0));
  });

  it("without the early send, every ask is a request of its own", async () => {
    installBridge();
    const send = vi.fn(async () => "own" as never);
    await expect(firstRequest("streams", send)).resolves.toBe("own");
    expect(send).toHaveBeenCalledTimes(1);
  });

  it("an answer that came is taken once, with its request; a failed or missing one is not there", async () => {
    const calls = installBridge(["get_input_status"], ["get_output_devices"]);
    sendFirstRequests();
    await answersIn();
    expect(takeAnswered("streams")).toEqual({ value: "get_stream_info #1" });
    expect(takeAnswered("streams")).toBeNull();
    expect(takeAnswered("input")).toBeNull();
    expect(takeAnswered("outputDevices")).toBeNull();
    // Taken with its answer: the next ask is a request of its own.
    await expect(firstRequest("streams", () => window.__VENDARO_BRIDGE__!.invoke("get_stream_info", {}) as Promise<never>)).resolves.toBe(
      "get_stream_info #2",
    );
    // The failure still reaches the store that takes the request.
    await expect(firstRequest("input", async () => ({}) as never)).rejects.toBe("get_input_status failed");
    // A request taken before its answer came is not offered again once it comes.
    const outputs = firstRequest("outputDevices", async () => [] as never);
    calls.release();
    await expect(outputs).resolves.toBe("get_output_devices #1");
    expect(takeAnswered("outputDevices")).toBeNull();
  });

  it.each(["get_platform_info", "get_settings", "get_stream_info", "get_input_status", "get_this_device"])(
    "are waited for until those the nodes are drawn from have ended, or no longer than the limit: %s held",
    async (slow) => {
      vi.useFakeTimers();
      try {
        const calls = installBridge([], [slow]);
        sendFirstRequests();
        let ended = false;
        void firstRequestsEnded(100).then(() => (ended = true));
        await vi.advanceTimersByTimeAsync(99);
        expect(ended).toBe(false);
        await vi.advanceTimersByTimeAsync(1);
        expect(ended).toBe(true);
        calls.release();

        resetPlatformInfoForTests();
        sendFirstRequests();
        ended = false;
        void firstRequestsEnded(100).then(() => (ended = true));
        await vi.advanceTimersByTimeAsync(10);
        expect(ended).toBe(false);
        calls.release();
        await vi.advanceTimersByTimeAsync(0);
        expect(ended).toBe(true);
      } finally {
        vi.useRealTimers();
      }
    },
  );

  it("do not wait for the device lists", async () => {
    vi.useFakeTimers();
    try {
      installBridge([], ["get_input_devices", "get_output_devices"]);
      sendFirstRequests();
      let ended = false;
      void firstRequestsEnded(100).then(() => (ended = true));
      await vi.advanceTimersByTimeAsync(0);
      expect(ended).toBe(true);
      expect(takeAnswered("inputDevices")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});
