import { act, fireEvent, screen, within } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { FakeBackend, receiverConfig, remoteDevice, senderConfig, type FakeOptions } from "../../testing/fakeBackend";
import { mountPage, pageTestHooks, settle, toast } from "../../testing/pageTest";
import type { InputTarget, LinkState, TargetStatus } from "../../types";
import type { DeviceCanvasProps } from "../DeviceCanvas";
import type { DialogSelection } from "./DialogHost";

// The canvas stands aside: the test opens a device's dialog by hand, with the devices as the
// canvas model finds them; the stores, the commands and the fake back end are the page's own.
const host = vi.hoisted(() => ({ open: (_: DialogSelection | null) => {} }));
vi.mock("../DeviceCanvas", async () => {
  const { DialogHost } = await import("./DialogHost");
  const { buildCanvasModel } = await import("../../canvas/model");
  return {
    DeviceCanvas: (props: DeviceCanvasProps) => {
      const [selection, setSelection] = useState<DialogSelection | null>(null);
      host.open = setSelection;
      const { remotes } = buildCanvasModel({
        ...props,
        canControl: props.platform?.input_host === true,
        setup: [],
        inputDeviceName: () => "",
        outputDeviceName: () => "",
      });
      return <DialogHost {...props} selection={selection} remotes={remotes} onClose={() => setSelection(null)} />;
    },
  };
});

const dialog = () => screen.getByRole("dialog");
const text = () => dialog().textContent ?? "";

const FINGERPRINT = "A1B2C3D4E5F60718";
const LOFT = remoteDevice("loft", "10.0.0.6", { receivers: [{ id: "rx-loft", label: "Loft speakers" }, { id: "rx-den", label: "" }] });
const TARGET: InputTarget = { id: "kvm-1", name: "loft", ip: "10.0.0.6", fingerprint: FINGERPRINT, hotkey: [29, 56, 3] };

interface Setup extends FakeOptions {
  link?: Partial<TargetStatus> & { state: LinkState };
  active?: string | null;
  hostControlling?: boolean | null;
}

async function open(options: Setup = {}) {
  const fake = mountPage(
    {
      networkDevices: [LOFT],
      thisDevice: remoteDevice("studio", "10.0.0.2", { receivers: [] }),
      inputSettings: { host_enabled: true, receive_enabled: true, targets: [TARGET] },
      ...options,
    },
    (f) => {
      const link = f.input.controller.targets.find((t) => t.id === "kvm-1");
      if (link && options.link) Object.assign(link, options.link);
      f.input.controller.active = options.active ?? null;
      if (options.hostControlling !== undefined && options.hostControlling !== null) {
        f.input.receiver.hosts = [{ name: "loft", fingerprint: FINGERPRINT, controlling: options.hostControlling, code: 42 }];
      }
    },
  );
  await settle();
  await settle(1000);
  act(() => host.open({ kind: "device", id: "device:loft" }));
  await settle();
  return fake;
}

const last = <T,>(list: readonly T[]): T => list[list.length - 1];
const lastSettings = (fake: FakeBackend) => last(fake.callsOf("set_input_settings")).args.settings as Record<string, unknown>;
const inputCalls = (fake: FakeBackend) =>
  fake.calls.filter((c) => c.command.startsWith("input_") || c.command === "set_input_settings").map((c) => c.command);

pageTestHooks();

describe("controlling the device", () => {
  it("without an advert or a target: the hint instead of the checkbox", async () => {
    await open({ networkDevices: [{ ...LOFT, input: null }], inputSettings: { host_enabled: true } });
    expect(screen.getByRole("dialog", { name: "loft" })).toBeTruthy();
    expect(text()).toContain(
      "To control loft with this keyboard and mouse, open Vendaro on loft and turn on “Let other devices control this one” in its device settings.",
    );
    expect(screen.queryByRole("checkbox", { name: "Use this keyboard and mouse on loft" })).toBeNull();
  });

  it("a saved target whose device stopped advertising still shows the checkbox", async () => {
    await open({ networkDevices: [{ ...LOFT, input: null }] });
    expect((screen.getByRole("checkbox", { name: "Use this keyboard and mouse on loft" }) as HTMLInputElement).checked).toBe(true);
  });

  it("ticking for an unsaved device adds one target with the next free hotkey", async () => {
    const other: InputTarget = { id: "kvm-0", name: "attic", ip: "10.0.0.9", fingerprint: null, hotkey: [29, 56, 3] };
    const fake = await open({ inputSettings: { host_enabled: false, targets: [other] } });
    const box = screen.getByRole("checkbox", { name: "Use this keyboard and mouse on loft" }) as HTMLInputElement;
    expect(box.checked).toBe(false);
    fireEvent.click(box);
    await settle();
    const settings = lastSettings(fake);
    expect(settings.host_enabled).toBe(true);
    const targets = settings.targets as InputTarget[];
    expect(targets).toHaveLength(2);
    expect(targets[0]).toEqual(other);
    expect(targets[1]).toMatchObject({ name: "loft", ip: "10.0.0.6", fingerprint: FINGERPRINT, hotkey: [29, 56, 4] });
    expect(targets[1].id).toMatch(/^kvm-[0-9a-f]{8}$/);
    expect(targets[1]).not.toHaveProperty("confirmed");
  });

  it("ticking while control is off and the target is saved only turns control on", async () => {
    const fake = await open({ inputSettings: { host_enabled: false, targets: [TARGET] } });
    fireEvent.click(screen.getByRole("checkbox", { name: "Use this keyboard and mouse on loft" }));
    await settle();
    const settings = lastSettings(fake);
    expect(settings.host_enabled).toBe(true);
    expect((settings.targets as InputTarget[]).map((t) => t.id)).toEqual(["kvm-1"]);
  });

  it("unticking while controlling: control off first, then the targets without it; control stays enabled", async () => {
    const fake = await open({ link: { state: "connected" }, active: "kvm-1" });
    expect(within(dialog()).getByText("Being controlled")).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox", { name: "Use this keyboard and mouse on loft" }));
    await settle();
    expect(inputCalls(fake)).toEqual(["input_set_active", "set_input_settings"]);
    expect(fake.callsOf("input_set_active")[0].args).toEqual({ target: null });
    expect(lastSettings(fake)).toMatchObject({ host_enabled: true, targets: [] });
  });

  it.each([
    ["confirm_code", "Does loft show code 000 007? Nothing is shared with it until you check. If it didn't ask, the code is next to this device under “Allowed devices” in its settings."],
    ["awaiting_approval", "Does loft show code 000 007? Nothing is shared with it until you check."],
  ] as [LinkState, string][])("the code check in state %s", async (state, expected) => {
    await open({ link: { state, needs_confirmation: true, pairing_code: 7 } });
    const notice = dialog().querySelector(".input-notice.blocking")!;
    expect(notice.querySelector("span")!.textContent).toBe(expected);
    expect(notice.querySelector("strong")!.textContent).toBe("000 007");
    expect(text()).not.toContain("Confirm code");
  });

  it("Same code and Different answer the check; Different is reported", async () => {
    const fake = await open({ link: { state: "confirm_code", needs_confirmation: true, pairing_code: 7 } });
    fireEvent.click(screen.getByRole("button", { name: "Same code" }));
    await settle();
    expect(fake.callsOf("input_confirm_target")[0].args).toEqual({ target: "kvm-1", code: 7, matches: true });
    expect(toast()).toBeNull();
    const link = fake.input.controller.targets[0];
    Object.assign(link, { state: "confirm_code", needs_confirmation: true, pairing_code: 7 });
    await settle(1000);
    fireEvent.click(screen.getByRole("button", { name: "Different" }));
    await settle();
    expect(fake.callsOf("input_confirm_target")[1].args).toEqual({ target: "kvm-1", code: 7, matches: false });
    expect(toast()).toBe("Removed loft: the codes didn't match, so another device may have answered in its place.");
  });

  it.each([
    ["awaiting approval with a code", { state: "awaiting_approval", pairing_code: 42 }, "Confirm code 000 042 on loft.", true],
    ["awaiting approval without a code", { state: "awaiting_approval", pairing_code: null }, null, false],
    ["connecting, an error", { state: "disconnected", error: "Connection refused" }, "Connection refused", false],
    ["connected, an old error", { state: "connected", error: "Connection refused" }, null, true],
  ] as [string, Partial<TargetStatus> & { state: LinkState }, string | null, boolean][])(
    "%s",
    async (_name, link, hint, codeShown) => {
      await open({ link: { needs_confirmation: false, ...link } });
      const hints = [...dialog().querySelectorAll(".stream-hint")].map((h) => h.textContent);
      if (hint) expect(hints).toContain(hint);
      if (!codeShown) expect(text()).not.toContain("000 ");
      expect(text()).not.toContain("Does loft show");
      const connected = link.state === "connected";
      for (const name of ["Control now", "On-screen trackpad"]) {
        expect((screen.getByRole("button", { name }) as HTMLButtonElement).disabled).toBe(!connected);
      }
      if (connected) expect(hints).not.toContain("Connection refused");
    },
  );

  it("Control now, Release and the link row", async () => {
    const fake = await open({ link: { state: "connected" } });
    expect(within(dialog()).getByText("Connected")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Control now" }));
    await settle();
    expect(fake.callsOf("input_set_active")[0].args).toEqual({ target: "kvm-1" });
    await settle(1000);
    fireEvent.click(screen.getByRole("button", { name: "Release" }));
    await settle();
    expect(fake.callsOf("input_set_active")[1].args).toEqual({ target: null });
  });

  it("a new hotkey replaces only this target's", async () => {
    const other: InputTarget = { id: "kvm-2", name: "attic", ip: "10.0.0.9", fingerprint: null, hotkey: [29, 56, 4] };
    const fake = await open({ inputSettings: { host_enabled: true, targets: [TARGET, other] } });
    expect(within(dialog()).getByText("Switch to loft with")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clear Hotkey for loft" }));
    await settle();
    expect((lastSettings(fake).targets as InputTarget[]).map((t) => t.hotkey)).toEqual([[], [29, 56, 4]]);
  });

  it("On-screen trackpad closes the dialog and opens the trackpad, which takes control", async () => {
    const fake = await open({ link: { state: "connected" } });
    fireEvent.click(screen.getByRole("button", { name: "On-screen trackpad" }));
    await settle();
    expect(screen.queryByRole("dialog", { name: "loft" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Trackpad" })).toBeTruthy();
    expect(fake.callsOf("input_set_active").map((c) => c.args)).toEqual([{ target: "kvm-1" }]);
  });
});

describe("being controlled by the device", () => {
  it.each([
    ["controlling", true, "loft is controlling this device"],
    ["connected", false, "Allowed · connected"],
    ["not connected", null, "Allowed"],
  ] as [string, boolean | null, string][])("a trusted device, %s", async (_name, controlling, label) => {
    const fake = await open({
      inputSettings: { receive_enabled: true, trusted_hosts: [{ fingerprint: "a1b2c3d4e5f60718", name: "loft" }] },
      hostControlling: controlling,
    });
    const section = screen.getByText("Let loft control this device").parentElement!;
    expect(within(section).getByText(label)).toBeTruthy();
    expect(within(section).queryByRole("button", { name: "Take back control" }) !== null).toBe(controlling === true);
    if (controlling) {
      fireEvent.click(within(section).getByRole("button", { name: "Take back control" }));
      await settle();
      expect(fake.count("input_release_control")).toBe(1);
    }
    fireEvent.click(within(section).getByRole("button", { name: "Revoke access" }));
    await settle();
    expect(fake.callsOf("input_forget_host")[0].args).toEqual({ fingerprint: "a1b2c3d4e5f60718" });
  });

  it.each([
    ["trusted", [{ fingerprint: FINGERPRINT, name: "loft" }], "Turn remote control back on"],
    ["unknown", [], "Allow loft to control this device"],
  ])("receiving off, a %s device offers to turn it on", async (_name, trusted, label) => {
    const fake = await open({ inputSettings: { receive_enabled: false, trusted_hosts: trusted } });
    expect(text()).toContain(
      "This lets devices you approve control this one. You'll confirm a pairing code the first time loft connects.",
    );
    fireEvent.click(screen.getByRole("button", { name: label }));
    await settle();
    expect(lastSettings(fake).receive_enabled).toBe(true);
  });

  it("receiving on, an unknown device: how to connect", async () => {
    await open({ inputSettings: { receive_enabled: true } });
    expect(text()).toContain(
      "On loft, click this device on its canvas to connect. You'll confirm a pairing code here the first time.",
    );
  });
});

describe("audio and details", () => {
  it("shows which senders use each receiver, the address and the device id", async () => {
    const aim = { target_ip: "10.0.0.6", target_hostname: "loft", target_endpoint_id: "rx-loft" };
    await open({
      settings: {
        senders: [
          senderConfig({ id: "tx-a", label: "Kitchen", ...aim }),
          senderConfig({ id: "tx-b", label: "", ...aim }),
          senderConfig({ id: "tx-c", label: "Elsewhere", ...aim, target_hostname: "attic", target_ip: "10.0.0.99" }),
        ],
        receivers: [receiverConfig({ id: "rx-a", label: "Speakers" })],
        canvas_layout: {},
      },
    });
    const rows = [...dialog().querySelectorAll(".info-row")].map((r) => [
      r.querySelector(".info-label")?.textContent,
      r.querySelector(".info-value")?.textContent,
    ]);
    expect(rows).toContainEqual(["Loft speakers", "from Kitchen, Sender"]);
    expect(rows).toContainEqual(["rx-den", "unused"]);
    expect(rows).toContainEqual(["IP address", "10.0.0.6"]);
    expect(rows).toContainEqual(["Device id", "A1B2-C3D4-E5F6-0718"]);
  });

  it("a device without receivers", async () => {
    await open({ networkDevices: [{ ...LOFT, receivers: [] }] });
    expect(text()).toContain("No receivers listening on loft.");
  });

  it("Done closes it", async () => {
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("pairing request", () => {
  async function withRequests(requests: [string, string, number][], options: FakeOptions = {}) {
    const ids: number[] = [];
    const fake = mountPage({ inputSettings: { receive_enabled: true }, ...options }, (f) => {
      for (const [name, fingerprint, code] of requests) ids.push(f.addPairingRequest(name, fingerprint, code));
    });
    await settle();
    await settle(1000);
    return { fake, ids };
  }
  const request = () => screen.queryByRole("dialog", { name: "Allow remote control?" });

  it("shows the device, the code and its id; the focus is not on Allow", async () => {
    await withRequests([["tablet", "0123456789abcdef", 42]]);
    const box = request()!;
    expect(within(box).getByText("wants to control this device's keyboard and mouse.", { exact: false }).textContent).toBe(
      "tablet wants to control this device's keyboard and mouse.",
    );
    expect(box.querySelector(".pairing-text strong")!.textContent).toBe("tablet");
    expect(box.querySelector(".pairing-code")!.textContent).toBe("000 042");
    expect(box.textContent).toContain("Only allow it if that device shows the same code:");
    expect(box.textContent).toContain("Device ID 0123-4567-89ab-cdef. You can remove it later under “Allowed devices”.");
    const buttons = [...box.querySelectorAll(".modal-footer-row button")].map((b) => [b.textContent, b.className]);
    expect(buttons).toEqual([
      ["Decline", "remove-stream-btn"],
      ["Allow", "modal-done-btn"],
    ]);
    expect(document.activeElement).toBe(box);
    expect(document.activeElement?.textContent).not.toBe("Allow");
  });

  it.each([
    ["Escape", () => fireEvent.keyDown(window, { key: "Escape" })],
    ["Close", () => fireEvent.click(screen.getByRole("button", { name: "Close" }))],
    ["Decline", () => fireEvent.click(screen.getByRole("button", { name: "Decline" }))],
    [
      "the backdrop",
      () => {
        const backdrop = document.querySelector(".modal-backdrop")!;
        fireEvent.mouseDown(backdrop);
        fireEvent.mouseUp(backdrop);
        fireEvent.click(backdrop);
      },
    ],
  ])("%s declines", async (_name, close) => {
    const { fake, ids } = await withRequests([["tablet", "0123456789abcdef", 123456]]);
    expect(request()!.querySelector(".pairing-code")!.textContent).toBe("123 456");
    close();
    await settle();
    expect(fake.callsOf("input_decide_pairing").map((c) => c.args)).toEqual([{ requestId: ids[0], approve: false }]);
    expect(request()).toBeNull();
  });

  it("Allow approves, and the next request shows once the first has left", async () => {
    const { fake, ids } = await withRequests([["tablet", "aa", 1], ["phone", "bb", 2]]);
    expect(request()!.querySelector("strong")!.textContent).toBe("tablet");
    fireEvent.click(screen.getByRole("button", { name: "Allow" }));
    await settle();
    expect(fake.callsOf("input_decide_pairing").map((c) => c.args)).toEqual([{ requestId: ids[0], approve: true }]);
    expect(request()!.querySelector("strong")!.textContent).toBe("phone");
  });

  it("with pending listed in another order every poll, the request shown stays the same", async () => {
    const { fake, ids } = await withRequests([["tablet", "aa", 11], ["phone", "bb", 22], ["watch", "cc", 33]]);
    fake.shufflePending = true;
    const shown = () => [request()!.querySelector("strong")!.textContent, request()!.querySelector(".pairing-code")!.textContent];
    const box = request();
    for (let i = 0; i < 4; i++) {
      await settle(1000);
      expect(shown()).toEqual(["tablet", "000 011"]);
      expect(request()).toBe(box);
    }
    // A newer request with a lower id does not take the place of the one on screen.
    fake.input.receiver.pending.push({ id: 0, name: "intruder", fingerprint: "dd", code: 44 });
    await settle(1000);
    expect(shown()).toEqual(["tablet", "000 011"]);
    fireEvent.click(screen.getByRole("button", { name: "Decline" }));
    await settle();
    expect(last(fake.callsOf("input_decide_pairing")).args).toEqual({ requestId: ids[0], approve: false });
    // Then the lowest pending id, kept in turn.
    expect(shown()).toEqual(["intruder", "000 044"]);
    await settle(3000);
    expect(shown()).toEqual(["intruder", "000 044"]);
  });

  it("Escape declines the request and leaves the dialog under it open", async () => {
    const { fake } = await withRequests([], { networkDevices: [LOFT] });
    act(() => host.open({ kind: "device", id: "device:loft" }));
    await settle();
    fake.addPairingRequest("tablet", "aa", 5);
    await settle(1000);
    fireEvent.keyDown(window, { key: "Escape" });
    await settle();
    expect(fake.count("input_decide_pairing")).toBe(1);
    expect(request()).toBeNull();
    expect(screen.getByRole("dialog", { name: "loft" })).toBeTruthy();
  });
});
