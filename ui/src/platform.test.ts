import { afterEach, describe, expect, it, vi } from "vitest";
import { errorText, invokeCommand } from "./bridge";
import { loadPlatformInfo, resetPlatformInfoForTests } from "./platform";

const INFO = {
  platform: "linux",
  is_desktop: true,
  supports_virtual_mic: false,
  supports_playback_capture: false,
  needs_runtime_permissions: false,
  input_host: true,
  input_capture: true,
  input_receive: true,
};

function installBridge(invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>) {
  window.__VENDARO_BRIDGE__ = { invoke: vi.fn(invoke) };
  return window.__VENDARO_BRIDGE__.invoke as ReturnType<typeof vi.fn>;
}

afterEach(() => {
  delete window.__VENDARO_BRIDGE__;
  resetPlatformInfoForTests();
});

describe("invokeCommand", () => {
  it("sends the name and an empty object when there are no arguments", async () => {
    const invoke = installBridge(async () => 7);
    await expect(invokeCommand("get_stream_info")).resolves.toBe(7);
    expect(invoke).toHaveBeenCalledWith("get_stream_info", {});
  });

  it("rejects with the command's text", async () => {
    installBridge(async () => {
      throw "Unknown receiver: rx-1";
    });
    await expect(invokeCommand("start_receiver", { id: "rx-1" })).rejects.toBe("Unknown receiver: rx-1");
  });

  it("rejects when the page runs without the shell", async () => {
    await expect(invokeCommand("get_settings")).rejects.toBe("The command bridge is not available");
  });
});

describe("loadPlatformInfo", () => {
  it("asks once and shares the answer", async () => {
    const invoke = installBridge(async () => INFO);
    const [a, b] = await Promise.all([loadPlatformInfo(), loadPlatformInfo()]);
    await loadPlatformInfo();
    expect(a).toEqual(INFO);
    expect(b).toBe(a);
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it("forgets a failure so the next call asks again", async () => {
    let calls = 0;
    installBridge(async () => {
      calls += 1;
      if (calls === 1) throw "Lock error: poisoned";
      return INFO;
    });
    const first = loadPlatformInfo();
    const waiting = loadPlatformInfo();
    await expect(first).rejects.toBe("Lock error: poisoned");
    await expect(waiting).rejects.toBe("Lock error: poisoned");
    await expect(loadPlatformInfo()).resolves.toEqual(INFO);
    expect(calls).toBe(2);
  });
});

describe("errorText", () => {
  it("shows an error's message, a text as is, and anything else as text", () => {
    expect(errorText(new Error("boom"))).toBe("boom");
    expect(errorText("Failed to write settings: disk full")).toBe("Failed to write settings: disk full");
    expect(errorText({ code: 1 })).toBe('{"code":1}');
    expect(errorText(undefined)).toBe("undefined");
  });
});
