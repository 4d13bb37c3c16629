import { describe, expect, it } from "vitest";
import { decodeCanvasId, encodeCanvasId, receiverIdFromHandle } from "./canvasIds";
import { audioDeviceName } from "./destination";
import {
  buildCanvasModel,
  linkStatusText,
  sameFingerprint,
  type CanvasModelInput,
  type DeviceNode,
  type ReceiverNode,
  type SenderNode,
} from "./model";
import type { InputStatus, NetworkDevice } from "./records";
import { device, host, inputStatus, link, modelInput, receiver, sender, target } from "./testFixtures";

const build = (extra: Partial<CanvasModelInput>) => buildCanvasModel(modelInput(extra));
const plainIds = (things: { id: string }[]) => things.map((t) => decodeCanvasId(t.id));
const deviceNode = (extra: Partial<CanvasModelInput>, i = 0) =>
  build(extra).nodes.filter((n): n is DeviceNode => n.type === "device")[i];
const senderNode = (extra: Partial<CanvasModelInput>) =>
  build(extra).nodes.find((n): n is SenderNode => n.type === "sender")!;
const receiverNode = (extra: Partial<CanvasModelInput>) =>
  build(extra).nodes.find((n): n is ReceiverNode => n.type === "receiver")!;

const studio = device("Studio", "10.0.0.2", { receivers: [{ id: "rx-1", label: "Speakers" }] });
const aimedAtStudio = { target_hostname: "studio", target_ip: "10.0.0.2", target_endpoint_id: "rx-1" };

describe("node ids", () => {
  it("orders self, senders, receivers and devices, with the long form only for shared names", () => {
    const model = build({
      senders: [sender("tx-1"), sender("tx-2")],
      receivers: [receiver("rx-9")],
      networkDevices: [device("Office", "10.0.0.5"), device("Studio", "10.0.0.2"), device("office", "10.0.0.6")],
    });
    expect(plainIds(model.nodes)).toEqual([
      "self",
      "tx-1",
      "tx-2",
      "rx-9",
      "device:office@10.0.0.5",
      "device:studio",
      "device:office@10.0.0.6",
    ]);
    expect(model.nodes.map((n) => n.type)).toEqual(["self", "sender", "sender", "receiver", "device", "device", "device"]);
    expect(model.remotes.map((r) => r.nodeId)).toEqual(["device:office@10.0.0.5", "device:studio", "device:office@10.0.0.6"]);
  });

  it.each(['a"b\\c', "constructor", "__proto__", "hasOwnProperty", "toString", "ünï cødé 😀", "x]:not(y)"])(
    "builds a device named %j whose ids round-trip",
    (hostname) => {
      const odd = device(hostname, "10.0.0.7", { receivers: [{ id: `r"\\${hostname}`, label: "" }] });
      const model = build({
        networkDevices: [odd],
        senders: [sender("tx-1", { target_hostname: hostname, target_endpoint_id: `r"\\${hostname}` })],
        receivers: [receiver("rx-1", { running: true, inbound_streams: [{ peer_ip: "10.0.0.7", sender_id: `s"${hostname}`, sender_label: "" }] })],
        layout: JSON.parse(`{${JSON.stringify(`device:${hostname.toLowerCase()}`)}: {"x": 5, "y": 6}}`),
      });
      const node = model.nodes.find((n) => n.type === "device")!;
      expect(decodeCanvasId(node.id)).toBe(`device:${hostname.toLowerCase()}`);
      expect(node.position).toEqual({ x: 5, y: 6 });
      for (const id of [...model.nodes.map((n) => n.id), ...model.edges.flatMap((e) => [e.id, e.source, e.target, e.sourceHandle, e.targetHandle])]) {
        expect(id).toMatch(/^[A-Za-z0-9_-]+$/);
        expect(() => document.querySelector(`[data-id="${id}"]`)).not.toThrow();
      }
      const send = model.edges.find((e) => e.data.kind === "send")!;
      expect(receiverIdFromHandle(send.targetHandle)).toBe(`r"\\${hostname}`);
      expect(decodeCanvasId(send.target)).toBe(`device:${hostname.toLowerCase()}`);
    },
  );

  it.each(["", "self", "device:pc@10.0.0.1", 'a"b\\c', "rx:_x_", "\u{10ffff}\ud800", "_", "~.#"])("encodes %j reversibly", (raw) => {
    const encoded = encodeCanvasId(raw);
    expect(encoded).toMatch(/^[A-Za-z0-9_-]*$/);
    expect(decodeCanvasId(encoded)).toBe(raw);
  });

  it.each(["a_", "_3a", "_zz_", "_03a_", "_2d_", "a:b", "_110000_"])("refuses %j, which it never makes", (text) => {
    expect(decodeCanvasId(text)).toBeNull();
  });

  it("reads only receiver-row handles", () => {
    expect(receiverIdFromHandle(encodeCanvasId("rx:rx-1"))).toBe("rx-1");
    expect(receiverIdFromHandle(encodeCanvasId("tx:rx-1"))).toBeNull();
    expect(receiverIdFromHandle("in")).toBeNull();
    expect(receiverIdFromHandle(null)).toBeNull();
  });
});

describe("edges", () => {
  it("lists own, send, receive and control edges in order", () => {
    const tv = device("TV", "10.0.0.3", { input: { fingerprint: "AABB", needs: [] } });
    const model = build({
      networkDevices: [studio, tv],
      senders: [sender("tx-1", { ...aimedAtStudio, running: true, status: "streaming" }), sender("tx-2")],
      receivers: [
        receiver("rx-9", {
          running: true,
          inbound_streams: [
            { peer_ip: "10.0.0.2", sender_id: "tx-7", sender_label: "Mic" },
            { peer_ip: "10.0.0.2", sender_id: null, sender_label: null },
            { peer_ip: "10.9.9.9", sender_id: "tx-8", sender_label: "Far" },
          ],
        }),
      ],
      input: inputStatus({ targets: [target("kvm-1", "10.0.0.3", "aabb")], links: [link("kvm-1", "connecting")] }),
    });
    expect(model.edges.map((e) => [decodeCanvasId(e.id), e.data.kind, e.data.state, e.zIndex])).toEqual([
      ["own:tx-1", "own", "idle", 0],
      ["send:tx-1", "send", "active", 1],
      ["own:tx-2", "own", "idle", 0],
      ["own:rx-9", "own", "idle", 0],
      ["recv:rx-9:device:studio:tx-7", "receive", "active", 1],
      ["recv:rx-9:device:studio:ip:10.0.0.2", "receive", "active", 1],
      ["ctl:device:tv", "control", "connecting", 1],
    ]);
    const ends = (i: number) => {
      const e = model.edges[i];
      return [e.source, e.sourceHandle, e.target, e.targetHandle].map(decodeCanvasId);
    };
    expect(ends(0)).toEqual(["self", "own", "tx-1", "own"]);
    expect(ends(1)).toEqual(["tx-1", "out", "device:studio", "rx:rx-1"]);
    expect(ends(4)).toEqual(["device:studio", "tx:tx-7", "rx-9", "in"]);
    expect(ends(6)).toEqual(["self", "ctl-out", "device:tv", "ctl-in"]);
    expect(model.edges.every((e) => e.type === "stream" && e.selectable === false)).toBe(true);
  });

  it.each([
    ["controlling", { active: "kvm-1", links: [link("kvm-1", "connecting")] }, "active", false],
    ["connected", { links: [link("kvm-1", "connected")] }, "idle", false],
    ["awaiting approval", { links: [link("kvm-1", "awaiting_approval")] }, "connecting", false],
    ["confirm code", { links: [link("kvm-1", "confirm_code")] }, "connecting", false],
    ["rejected", { links: [link("kvm-1", "rejected")] }, null, false],
    ["without a link", {}, null, false],
    ["controlled by it", { hosts: [host("tv", "aabb", true)] }, "active", true],
  ] as const)("draws the control edge %s", (_name, parts, state, inbound) => {
    const tv = device("TV", "10.0.0.3", { input: { fingerprint: "AABB", needs: [] } });
    const model = build({
      networkDevices: [tv],
      input: inputStatus({ targets: [target("kvm-1", "10.0.0.3", "aabb")], ...parts }),
    });
    const control = model.edges.filter((e) => e.data.kind === "control");
    expect(control.map((e) => e.data.state)).toEqual(state ? [state] : []);
    if (state) expect(decodeCanvasId(control[0].source)).toBe(inbound ? "device:tv" : "self");
  });

  it("sends to the later of two devices that share an address, and not to an undiscovered manual address", () => {
    const a = device("A", "10.0.0.2", { receivers: [{ id: "rx-1", label: "" }] });
    const b = device("B", "10.0.0.2");
    const model = build({
      networkDevices: [a, b],
      senders: [
        sender("tx-1", { target_ip: "10.0.0.2", target_endpoint_id: "rx-1" }),
        sender("tx-2", { use_manual_ip: true, target_ip: "10.0.0.99", target_endpoint_id: "rx-1" }),
      ],
    });
    const send = model.edges.filter((e) => e.data.kind === "send");
    expect(send.map((e) => [decodeCanvasId(e.source), decodeCanvasId(e.target)])).toEqual([["tx-1", "device:b"]]);
  });
});

describe("status texts", () => {
  it.each([
    ["connecting", { status: "connecting", running: true }, "Connecting"],
    ["streaming", { status: "streaming", running: true }, "Streaming"],
    ["running", { running: true }, "Streaming"],
    ["no target", {}, "No target"],
    ["offline", { target_hostname: "gone", target_endpoint_id: "rx-1" }, "Target offline"],
    ["online", aimedAtStudio, "Ready"],
    ["manual", { use_manual_ip: true, target_ip: "10.0.0.99" }, "Ready"],
  ] as const)("sender %s", (_name, extra, text) => {
    expect(senderNode({ networkDevices: [studio], senders: [sender("tx-1", extra)] }).data.status).toBe(text);
  });

  it.each([
    [{}, "Stopped"],
    [{ running: true }, "Waiting for senders"],
    [{ running: true, inbound_sessions: 1 }, "1 stream"],
    [{ running: true, inbound_sessions: 3, latency_ms: 42 }, "3 streams · 42 ms"],
    [{ running: true, inbound_sessions: -1, latency_ms: 42 }, "Waiting for senders"],
  ])("receiver %j", (extra, text) => {
    expect(receiverNode({ receivers: [receiver("rx-1", extra)] }).data.status).toBe(text);
  });

  it.each([
    ["connected", null, "Connected"],
    ["awaiting_approval", null, "Waiting for approval"],
    ["confirm_code", null, "Check the code"],
    ["connecting", null, "Connecting…"],
    ["rejected", null, "Declined pairing"],
    ["key_mismatch", null, "Identity changed"],
    ["disconnected", "refused", "Can't connect"],
    ["disconnected", null, "Offline"],
  ] as const)("link %s (error %s)", (state, error, text) => {
    expect(linkStatusText(link("kvm-1", state, { error }))).toBe(text);
  });

  it("reads Offline without a link", () => expect(linkStatusText(null)).toBe("Offline"));

  const tv = (needs: string[] = []) => device("TV", "10.0.0.3", { input: { fingerprint: "AABB", needs } });
  const withTarget = (parts: Parameters<typeof inputStatus>[0]) =>
    inputStatus({ targets: [target("kvm-1", "10.0.0.3", "aabb")], ...parts });
  it.each([
    ["controlling", [tv()], withTarget({ active: "kvm-1", links: [link("kvm-1", "connecting")] }), "Controlling"],
    ["controlled", [tv()], inputStatus({ hosts: [host("TV", "aabb", true)] }), "Controlling this device"],
    ["needs setup without target", [tv(["consent"])], inputStatus(), "Needs setup"],
    ["needs setup connected", [tv(["input"])], withTarget({ links: [link("kvm-1", "connected")] }), "Needs setup"],
    ["needs setup pending", [tv(["input"])], withTarget({ links: [link("kvm-1", "awaiting_approval")] }), "Waiting for approval"],
    ["keyboard need only", [tv(["keyboard"])], inputStatus(), "Can be controlled"],
    ["target", [tv()], withTarget({ links: [link("kvm-1", "rejected")] }), "Declined pairing"],
    ["host", [tv()], inputStatus({ hosts: [host("TV", "aabb")] }), "Connected to this device"],
    ["advert", [tv()], inputStatus(), "Can be controlled"],
    ["online", [device("TV", "10.0.0.3")], inputStatus(), "Online"],
    ["no input", [tv()], null, "Can be controlled"],
  ] as const)("device %s", (_name, devices, input, text) => {
    expect(deviceNode({ networkDevices: [...devices], input: input as InputStatus | null }).data.status).toBe(text);
  });

  it("finds needs only while this device can control", () => {
    const tvNode = (canControl: boolean) => deviceNode({ networkDevices: [tv(["keyboard", "consent", "bogus"])], canControl });
    expect(tvNode(true).data.needs).toEqual([
      { blocking: true, message: "TV is waiting for its desktop to allow remote input. Confirm the dialog there." },
      { blocking: false, message: "For typing, select the Vendaro Keyboard on TV." },
    ]);
    expect(tvNode(false).data.needs).toEqual([]);
    expect(tvNode(false).data.status).toBe("Can be controlled");
  });

  const streaming = sender("tx-1", { running: true, status: "streaming" });
  const self = (extra: Partial<CanvasModelInput>) => build(extra).nodes[0];
  it.each([
    ["idle", {}, "Idle", false, null],
    ["sending and listening", { senders: [streaming, sender("tx-2", { status: "connecting", running: true })], receivers: [receiver("rx-1", { running: true }), receiver("rx-2", { running: true })] }, "1 sending · 2 listening", true, null],
    ["listening", { receivers: [receiver("rx-1", { running: true })] }, "1 listening", true, null],
    ["controlling", { networkDevices: [tv()], input: withTarget({ active: "kvm-1" }) }, "Controlling TV", true, null],
    ["controlled from the canvas", { networkDevices: [tv()], input: inputStatus({ hosts: [host("tv", "aabb", true)] }) }, "Controlled by TV", true, null],
    ["controlled from off the canvas", { input: inputStatus({ hosts: [host("laptop", "ccdd"), host("Den", "eeff", true)] }) }, "Controlled by Den", true, "take-back"],
  ] as const)("self node %s", (_name, extra, text, active, action) => {
    const node = self(extra as Partial<CanvasModelInput>);
    expect(node.data.status).toBe(text);
    expect(node.type === "self" && node.data.active).toBe(active);
    expect(node.data.action?.kind ?? null).toBe(action);
  });
});

describe("actions", () => {
  it.each([
    ["running", { running: true, status: "streaming" }, ["stop", "Stop", "Stop sending"]],
    ["resolvable", aimedAtStudio, ["start", "Start", "Start sending"]],
    ["first advertised receiver", { target_hostname: "STUDIO" }, ["start", "Start", "Start sending"]],
    ["empty destination", { target_hostname: "studio", target_endpoint_id: "" }, ["set-target", "Set target", "Choose where to send"]],
    ["no target", {}, ["set-target", "Set target", "Choose where to send"]],
  ] as const)("sender %s", (_name, extra, [kind, label, hint]) => {
    expect(senderNode({ networkDevices: [studio], senders: [sender("tx-1", extra)] }).data.action).toEqual({ kind, label, hint });
  });

  it.each([
    [true, { kind: "stop", label: "Stop", hint: "Stop receiving" }],
    [false, { kind: "start", label: "Listen", hint: "Start receiving" }],
  ])("receiver running %s", (running, action) => {
    expect(receiverNode({ receivers: [receiver("rx-1", { running })] }).data.action).toEqual(action);
  });

  const tv = device("TV", "10.0.0.3", { input: { fingerprint: "AABB", needs: [] } });
  const t = target("kvm-1", "10.0.0.3", "aabb");
  it.each([
    ["controls this device", inputStatus({ hosts: [host("TV", "aabb", true)] }), true, tv, ["take-back", "Take back", "Take back your keyboard and mouse"]],
    ["controls this device, no control", inputStatus({ hosts: [host("TV", "aabb", true)] }), false, tv, ["take-back", "Take back", "Take back your keyboard and mouse"]],
    ["no input status", null, true, tv, null],
    ["cannot control", inputStatus({ targets: [t] }), false, tv, null],
    ["controlled", inputStatus({ targets: [t], active: "kvm-1" }), true, tv, ["release", "Release", "Stop controlling TV"]],
    ["target, sharing off", inputStatus({ targets: [t], hostEnabled: false }), true, tv, ["connect", "Connect", "Connect keyboard and mouse to TV"]],
    ["target connected", inputStatus({ targets: [t], links: [link("kvm-1", "connected")] }), true, tv, ["control", "Control", "Control TV with this keyboard and mouse"]],
    ["target pending", inputStatus({ targets: [t], links: [link("kvm-1", "connecting")] }), true, tv, null],
    ["advert, no target", inputStatus(), true, tv, ["connect", "Connect", "Connect keyboard and mouse to TV"]],
    ["no advert", inputStatus(), true, device("TV", "10.0.0.3"), null],
  ] as const)("device %s", (_name, input, canControl, dev, action) => {
    const node = deviceNode({ networkDevices: [dev], input: input as InputStatus | null, canControl });
    expect(node.data.action).toEqual(action && { kind: action[0], label: action[1], hint: action[2] });
  });

  it("offers Take back on the device node, not the self node, when the controller is listed", () => {
    const model = build({ networkDevices: [tv], input: inputStatus({ hosts: [host("tv", "aabb", true)] }) });
    expect(model.nodes[0].data.action).toBeNull();
  });
});

describe("rows and detail lines", () => {
  it("merges announced receivers, senders aimed there and streams arriving here", () => {
    const remote = build({
      networkDevices: [device("Studio", "10.0.0.2", { receivers: [{ id: "rx-1", label: "" }, { id: "rx-2", label: "Desk" }] })],
      senders: [
        sender("tx-1", { ...aimedAtStudio }),
        sender("tx-2", { ...aimedAtStudio, running: true, status: "streaming" }),
        sender("tx-3", { ...aimedAtStudio, target_endpoint_id: "rx-5", target_endpoint_label: "Old" }),
        sender("tx-4", { ...aimedAtStudio, target_endpoint_id: "rx-6" }),
        sender("tx-5", { ...aimedAtStudio, target_endpoint_id: "" }),
      ],
      receivers: [
        receiver("rx-a", { label: "", inbound_streams: [{ peer_ip: "10.0.0.2", sender_id: "s1", sender_label: "Mic" }] }),
        receiver("rx-b", {
          label: "Room",
          inbound_streams: [
            { peer_ip: "10.0.0.2", sender_id: "s1", sender_label: "Mic" },
            { peer_ip: "10.0.0.2", sender_id: null, sender_label: "" },
            { peer_ip: "10.0.0.8", sender_id: "s3", sender_label: "Other" },
          ],
        }),
      ],
    }).remotes[0];
    expect(remote.receiverRows).toEqual([
      { id: "rx-1", label: "rx-1", listening: true, use: "active" },
      { id: "rx-2", label: "Desk", listening: true, use: null },
      { id: "rx-5", label: "Old", listening: false, use: "idle" },
      { id: "rx-6", label: "rx-6", listening: false, use: "idle" },
    ]);
    expect(remote.senderRows).toEqual([
      { key: "s1", label: "Mic", to: ["Receiver", "Room"] },
      { key: "ip:10.0.0.2", label: "Unknown sender", to: ["Room"] },
    ]);
  });

  it.each([
    ["found device and announced label", aimedAtStudio, "USB Mic  → Studio · Speakers"],
    ["stored label first", { ...aimedAtStudio, target_endpoint_label: "Main" }, "USB Mic  → Studio · Main"],
    ["offline host name", { target_hostname: "den", target_ip: "10.0.0.9" }, "USB Mic  → den"],
    ["address only", { target_ip: "10.0.0.9" }, "USB Mic  → 10.0.0.9"],
    ["empty host name", { target_hostname: "", target_ip: "10.0.0.9" }, "USB Mic"],
    ["no target", {}, "USB Mic"],
  ] as const)("sender detail: %s", (_name, extra, detail) => {
    const node = senderNode({ networkDevices: [studio], senders: [sender("tx-1", extra)], inputDeviceName: () => "USB Mic" });
    expect(node.data.detail).toBe(detail);
  });

  it("writes the receiver's device and its streams", () => {
    const node = receiverNode({
      networkDevices: [studio],
      outputDeviceName: (id) => (id === "output:Desk" ? "Desk" : "?"),
      receivers: [
        receiver("rx-1", {
          output_device_id: "output:Desk",
          inbound_streams: [
            { peer_ip: "10.0.0.2", sender_id: "s1", sender_label: "Mic" },
            { peer_ip: "10.0.0.8", sender_id: null, sender_label: null },
          ],
        }),
      ],
    });
    expect(node.data.detail).toBe("Desk  ← Studio · Mic, 10.0.0.8 · Unknown sender");
    expect(receiverNode({ receivers: [receiver("rx-1")], outputDeviceName: () => "" }).data.detail).toBe("");
  });

  it.each([
    [null, "System Default"],
    ["", "System Default"],
    ["wasapi_loopback:Desk", "Desk (Loopback)"],
    ["monitor:Desk", "Desk Monitor"],
    ["input:Gone", ""],
  ])("names capture device %j as %j", (id, name) => {
    const devices = [
      { id: "default", name: "System Default", is_loopback: false },
      { id: "wasapi_loopback:Desk", name: "Desk", is_loopback: true },
      { id: "monitor:Desk", name: "Desk Monitor", is_loopback: true },
    ];
    expect(audioDeviceName(devices, id)).toBe(name);
  });

  it("marks loading streams, ignoring inherited keys", () => {
    const loading = JSON.parse('{"tx-1": true, "__proto__": true}');
    const model = build({ senders: [sender("tx-1"), sender("constructor"), sender("__proto__")], loadingIds: loading });
    expect(model.nodes.slice(1).map((n) => n.type === "sender" && n.data.loading)).toEqual([true, false, true]);
    const fromMap = build({ receivers: [receiver("rx-1")], loadingIds: new Map([["rx-1", true]]) });
    expect(fromMap.nodes[1].type === "receiver" && fromMap.nodes[1].data.loading).toBe(true);
  });
});

describe("matching devices to input-sharing records", () => {
  it.each([
    ["ABCD", "abcd", true],
    ["abcd", "ABCD", true],
    ["AbCd", "aBcD", true],
    ["abcd", "abce", false],
    ["", "", false],
    ["K", "\u212a", false],
    ["ǅ", "ǆ", false],
  ])("%j and %j are the same fingerprint: %s", (a, b, same) => expect(sameFingerprint(a, b)).toBe(same));

  it("matches upper-case adverts to lower-case targets, hosts and trust entries", () => {
    const model = build({
      networkDevices: [
        device("pc", "10.0.0.20", { input: { fingerprint: "AAAA000011112222", needs: [] } }),
        device("PC", "10.0.0.21", { input: { fingerprint: "BBBB000011112222", needs: [] } }),
      ],
      input: inputStatus({
        // The first target moved to another address since it was stored.
        targets: [target("kvm-a", "10.0.0.99", "aaaa000011112222"), target("kvm-b", "10.0.0.21", "bbbb000011112222")],
        links: [link("kvm-a", "connected"), link("kvm-b", "connected")],
        hosts: [host("PC", "bbbb000011112222", true), host("pc", "aaaa000011112222")],
        trusted: [
          { fingerprint: "bbbb000011112222", name: "pc" },
          { fingerprint: "aaaa000011112222", name: "PC" },
        ],
      }),
    });
    const [a, b] = model.remotes;
    expect([a.target?.id, a.host?.fingerprint, a.trusted?.fingerprint]).toEqual(["kvm-a", "aaaa000011112222", "aaaa000011112222"]);
    expect([b.target?.id, b.host?.fingerprint, b.trusted?.fingerprint]).toEqual(["kvm-b", "bbbb000011112222", "bbbb000011112222"]);
    const [nodeA, nodeB] = model.nodes.filter((n): n is DeviceNode => n.type === "device");
    expect([nodeA.data.status, nodeA.data.action?.kind]).toEqual(["Connected", "control"]);
    expect([nodeB.data.status, nodeB.data.action?.kind]).toEqual(["Controlling this device", "take-back"]);
  });

  it("falls back to name and address only for records no other identity claims", () => {
    const devices: NetworkDevice[] = [
      device("pc", "10.0.0.20"),
      device("pc", "10.0.0.21", { input: { fingerprint: "BBBB", needs: [] } }),
      device("desk", "10.0.0.30", { input: { fingerprint: "CCCC", needs: [] } }),
      device("nook", "10.0.0.40"),
    ];
    const model = build({
      networkDevices: devices,
      input: inputStatus({
        targets: [target("kvm-b", "10.0.0.20", "bbbb"), target("kvm-d", "10.0.0.30", "dddd"), target("kvm-n", "10.0.0.40", null)],
        hosts: [host("PC", "bbbb", true), host("desk", "eeee", true), host("NOOK", "ffff")],
        trusted: [{ fingerprint: "bbbb", name: "pc" }, { fingerprint: "eeee", name: "desk" }],
      }),
    });
    const [pcNoAdvert, pcB, desk, nook] = model.remotes;
    // The record of B stays with B although the first "pc" has its old address and its name.
    expect([pcNoAdvert.target, pcNoAdvert.host, pcNoAdvert.trusted]).toEqual([null, null, null]);
    expect([pcB.target?.id, pcB.host?.name, pcB.trusted?.name]).toEqual(["kvm-b", "PC", "pc"]);
    // A target whose key changed still stands for the device at its address.
    expect(desk.target?.id).toBe("kvm-d");
    // A host of another key is another device of the same name.
    expect([desk.host, desk.trusted]).toEqual([null, null]);
    expect([nook.target?.id, nook.host?.name]).toEqual(["kvm-n", "NOOK"]);
  });

  it("keeps the target of a device whose address changed, so it offers no second Connect", () => {
    const tv = device("TV", "10.0.0.50", { input: { fingerprint: "AABBCCDD00112233", needs: [] } });
    const node = deviceNode({
      networkDevices: [tv],
      input: inputStatus({ targets: [target("kvm-1", "10.0.0.3", "aabbccdd00112233")], hostEnabled: true }),
    });
    expect(node.data.remote.target?.id).toBe("kvm-1");
    expect(node.data.action).toBeNull();
    expect(node.data.status).toBe("Offline");
  });
});
