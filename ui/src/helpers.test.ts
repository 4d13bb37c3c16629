import { describe, expect, it } from "vitest";
import { deviceLabel, formatDeviceId, formatPairingCode } from "./format";
import { devicesKey, thisDeviceKey } from "./hooks/useNetworkDevices";
import {
  defaultTargetHotkey,
  makeId,
  newInputTarget,
  remoteSetupNotices,
  setupNotices,
} from "./input/notices";
import { findTargetDevice, isValidIpAddress, resolveDestination, toReceiverConfig, toSenderConfig } from "./streams/config";
import { FAKE_PLATFORM, FakeBackend, parsesAsIp, receiverConfig, remoteDevice, senderConfig } from "./testing/fakeBackend";
import type { InputStatus, InputTarget } from "./types";

describe("isValidIpAddress", () => {
  it.each([
    ["255.255.255.255", true],
    ["0.0.0.0", true],
    [" 10.0.0.2 ", true],
    ["fe80::1", true],
    ["::", true],
    ["256.1.1.1", false],
    ["1.2.3", false],
    ["192.168.01.20", false],
    ["fe80::1%3", false],
    ["", false],
    ["   ", false],
    ["desk.local", false],
  ])("%j is %s", (text, valid) => expect(isValidIpAddress(text)).toBe(valid));
});

describe("findTargetDevice and resolveDestination", () => {
  const desk = remoteDevice("Desk", "10.0.0.5");
  const loft = remoteDevice("loft", "10.0.0.6", { receivers: [] });
  const devices = [desk, loft];

  it.each([
    ["host name in another case", senderConfig({ target_hostname: "DESK" }), desk],
    ["address when the name is unknown", senderConfig({ target_hostname: "attic", target_ip: "10.0.0.6" }), loft],
    ["address only with manual IP", senderConfig({ use_manual_ip: true, target_hostname: "desk", target_ip: "10.0.0.6" }), loft],
    ["nothing stored", senderConfig(), null],
  ])("finds by %s", (_name, sender, device) => expect(findTargetDevice(sender, devices)).toBe(device));

  it.each([
    ["the found device's address and first receiver", senderConfig({ target_hostname: "desk", target_ip: "10.9.9.9" }), { address: "10.0.0.5", destination: "rx-desk" }],
    ["the stored destination over the advertised one", senderConfig({ target_hostname: "desk", target_endpoint_id: "rx-9" }), { address: "10.0.0.5", destination: "rx-9" }],
    ["none for an empty stored destination", senderConfig({ target_hostname: "desk", target_endpoint_id: "" }), null],
    ["the trimmed manual address", senderConfig({ use_manual_ip: true, target_ip: " 10.1.1.1 ", target_endpoint_id: "rx-2" }), { address: "10.1.1.1", destination: "rx-2" }],
    ["the stored address of an undiscovered host", senderConfig({ target_hostname: "attic", target_ip: "10.2.2.2", target_endpoint_id: "rx-3" }), { address: "10.2.2.2", destination: "rx-3" }],
    ["none without a receiver", senderConfig({ target_hostname: "loft" }), null],
  ])("answers %s", (_name, sender, answer) => expect(resolveDestination(sender, devices)).toEqual(answer));
});

describe("shaped configurations", () => {
  it("keep only the configuration keys in their order", () => {
    const status = { ...senderConfig({ volume: 0.5 }), running: true, status: "streaming", last_error: "x" };
    expect(Object.keys(toSenderConfig(status as never))).toEqual(Object.keys(senderConfig()));
    const receiver = { ...receiverConfig(), running: false, inbound_sessions: 2, inbound_streams: [], latency_ms: 20 };
    expect(Object.keys(toReceiverConfig(receiver))).toEqual(["id", "label", "output_device_id", "auto_start", "volume"]);
  });
});

describe("formatting", () => {
  it.each([
    [12345, "012 345"],
    [0, "000 000"],
    [999999, "999 999"],
  ])("pairing code %d shows as %s", (code, text) => expect(formatPairingCode(code)).toBe(text));

  it.each([
    ["0a1b2c3d4e5f6071", "0a1b-2c3d-4e5f-6071"],
    ["abcdef", "abcd-ef"],
    ["", ""],
  ])("device id %j shows as %j", (fp, text) => expect(formatDeviceId(fp)).toBe(text));

  it.each([
    [{ id: "x", name: "Speakers", is_loopback: true }, "Speakers (Loopback)"],
    [{ id: "x", name: "Monitor of Speakers", is_loopback: true }, "Monitor of Speakers"],
    [{ id: "x", name: "Speakers (Loopback)", is_loopback: true }, "Speakers (Loopback)"],
    [{ id: "x", name: "Mic", is_loopback: false }, "Mic"],
  ])("device %j is labelled %j", (device, label) => expect(deviceLabel(device)).toBe(label));
});

describe("device keys", () => {
  it("leave out last_seen only", () => {
    const a = remoteDevice("desk", "10.0.0.5");
    expect(devicesKey([a])).toBe(devicesKey([{ ...a, last_seen: 5 }]));
    for (const change of [{ hostname: "loft" }, { ip: "10.0.0.6" }, { receivers: [] }, { input: null }]) {
      expect(devicesKey([a])).not.toBe(devicesKey([{ ...a, ...change }]));
    }
    expect(thisDeviceKey(null)).toBe("");
  });
});

function inputStatus(fields: { settings?: object; receiver?: object; controller?: object } = {}): InputStatus {
  const base = new FakeBackend().input;
  return {
    ...base,
    settings: { ...base.settings, ...fields.settings },
    receiver: { ...base.receiver, ...fields.receiver },
    controller: { ...base.controller, ...fields.controller },
  };
}

describe("setupNotices", () => {
  const failing = {
    receiver: { listen_error: "Port busy", backend_error: "No XTest", backend_starting: true },
    controller: { capture_error: "No X server" },
  };
  it("lists each condition of an enabled role in order", () => {
    const status = inputStatus({ ...failing, settings: { host_enabled: true, receive_enabled: true } });
    expect(setupNotices(status, FAKE_PLATFORM)).toEqual([
      { key: "listen", role: "target", blocking: true, message: "Port busy" },
      { key: "input", role: "target", blocking: true, message: "No XTest", action: "retry" },
      {
        key: "consent",
        role: "target",
        blocking: true,
        message: "Waiting for the desktop to allow remote input. Confirm the system dialog if one is open.",
      },
      { key: "capture", role: "host", blocking: true, message: "No X server", action: "retry" },
    ]);
  });
  it.each([
    ["both roles off", { host_enabled: false, receive_enabled: false }, []],
    ["receiving off", { host_enabled: true, receive_enabled: false }, ["capture"]],
    ["controlling off", { host_enabled: false, receive_enabled: true }, ["listen", "input", "consent"]],
  ])("gives no notice of a role that is off: %s", (_name, settings, keys) => {
    const notices = setupNotices(inputStatus({ ...failing, settings }), FAKE_PLATFORM);
    expect(notices.map((n) => n.key)).toEqual(keys);
  });
  it("is empty without a status or a platform", () => {
    expect(setupNotices(null, FAKE_PLATFORM)).toEqual([]);
    expect(setupNotices(inputStatus(), null)).toEqual([]);
  });
});

describe("remoteSetupNotices", () => {
  it("puts blocking needs first and skips unknown tokens", () => {
    const device = remoteDevice("Loft", "10.0.0.6", {
      input: { fingerprint: "AB", needs: ["keyboard", "bluetooth", "consent", "accessibility", "input"] },
    });
    expect(remoteSetupNotices(device)).toEqual([
      { blocking: true, message: "Loft is waiting for its desktop to allow remote input. Confirm the dialog there." },
      { blocking: true, message: "On Loft, turn on “Vendaro remote control” in Accessibility." },
      { blocking: true, message: "Loft needs a permission before it accepts input. Open Vendaro there to grant it." },
      { blocking: false, message: "For typing, select the Vendaro Keyboard on Loft." },
    ]);
    expect(remoteSetupNotices(remoteDevice("x", "1.1.1.1", { input: null }))).toEqual([]);
  });
});

describe("new targets", () => {
  const target = (hotkey: number[]): InputTarget => ({ id: "t", name: "t", ip: "", fingerprint: null, hotkey });
  it.each([
    ["no targets", [], [29, 56, 3]],
    ["2 and 3 taken", [target([29, 56, 3]), target([29, 56, 4])], [29, 56, 5]],
    ["the codes of 2 in another order", [target([56, 29, 3])], [29, 56, 3]],
    ["all eight taken", [3, 4, 5, 6, 7, 8, 9, 10].map((d) => target([29, 56, d])), []],
  ])("with %s the hotkey is %j", (_name, targets, hotkey) => expect(defaultTargetHotkey(targets)).toEqual(hotkey));

  it("has an id of the prefix and 8 hexadecimal digits and no confirmed key", () => {
    for (let i = 0; i < 50; i += 1) expect(makeId("kvm")).toMatch(/^kvm-[0-9a-f]{8}$/);
    const made = newInputTarget("10.0.0.9", "10.0.0.9", null, []);
    expect(Object.keys(made)).toEqual(["id", "name", "ip", "fingerprint", "hotkey"]);
  });
});

describe("the fake's address check", () => {
  it.each([
    ["fe80::1", true],
    ["::ffff:10.0.0.1", true],
    ["1:2:3:4:5:6:7:8", true],
    [" 10.0.0.1", false],
    ["[fe80::1]", false],
    ["fe80::1%3", false],
    ["192.168.001.020", false],
    ["1:2:3:4:5:6:7", false],
  ])("%j parses: %s", (text, ok) => expect(parsesAsIp(text)).toBe(ok));
});
