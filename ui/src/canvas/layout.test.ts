import { describe, expect, it } from "vitest";
import { decodeCanvasId, encodeCanvasId } from "./canvasIds";
import { estimatedNodeSize, findFreeSpot, layoutAfterDrag, mergePlacedNodes, type PlacedNode } from "./layout";
import { buildCanvasModel, type CanvasModelInput, type CanvasNode } from "./model";
import { device, modelInput, receiver, sender } from "./testFixtures";

const NOTICE = { key: "capture", role: "host", blocking: true, message: "No capture" } as const;

function positions(extra: Partial<CanvasModelInput>) {
  const { nodes } = buildCanvasModel(modelInput(extra));
  return Object.fromEntries(nodes.map((n) => [decodeCanvasId(n.id), n.position]));
}

describe("default layout", () => {
  it.each([
    ["nothing", {}, { self: { x: 0, y: -160 } }],
    ["a notice", { setup: [NOTICE] }, { self: { x: 0, y: -290 } }],
    [
      "one sender and one receiver",
      { senders: [sender("tx-1")], receivers: [receiver("rx-1")] },
      { self: { x: 0, y: -160 }, "tx-1": { x: 0, y: 0 }, "rx-1": { x: 0, y: 218 } },
    ],
    [
      "two senders",
      { senders: [sender("tx-1"), sender("tx-2")] },
      { self: { x: 0, y: -160 }, "tx-1": { x: 0, y: 0 }, "tx-2": { x: 0, y: 182 } },
    ],
    [
      "two receivers",
      { receivers: [receiver("rx-1"), receiver("rx-2")] },
      { self: { x: 0, y: -160 }, "rx-1": { x: 0, y: 0 }, "rx-2": { x: 0, y: 182 } },
    ],
  ])("places %s", (_name, extra, expected) => {
    expect(positions(extra as Partial<CanvasModelInput>)).toEqual(expected);
  });

  it("centres the device column on the span from the self node to the last stream", () => {
    // No streams: the span is -160..154, centred on -3; one device of one counted row is 150 high.
    expect(positions({ networkDevices: [device("a", "10.0.0.2")] })["device:a"]).toEqual({ x: 418, y: -78 });
    // Two devices (150 and 184 high, 40 apart, 374 in all) beside one sender (span -160..154).
    const two = positions({
      senders: [sender("tx-1")],
      networkDevices: [device("a", "10.0.0.2"), device("b", "10.0.0.3", { receivers: [{ id: "r1", label: "" }, { id: "r2", label: "" }] })],
    });
    expect([two["device:a"], two["device:b"]]).toEqual([
      { x: 418, y: -190 },
      { x: 418, y: 0 },
    ]);
  });

  it("takes saved positions as own entries only", () => {
    const layout = JSON.parse('{"tx-1": {"x": 7, "y": 8}, "__proto__": {"x": 1, "y": 2}}');
    const placed = positions({ senders: [sender("tx-1"), sender("constructor"), sender("__proto__"), sender("toString")], layout });
    expect(placed).toEqual({
      self: { x: 0, y: -160 },
      "tx-1": { x: 7, y: 8 },
      constructor: { x: 0, y: 182 },
      ["__proto__"]: { x: 1, y: 2 },
      toString: { x: 0, y: 546 },
    });
  });

  it.each([
    ["stream", { type: "sender", data: {} }, 154],
    ["self", { type: "self", data: { setup: [] } }, 116],
    ["self with a notice", { type: "self", data: { setup: [NOTICE] } }, 246],
    ["empty device", { type: "device", data: { remote: { receiverRows: [], senderRows: [] } } }, 150],
    ["device with 3 rows", { type: "device", data: { remote: { receiverRows: [1, 2], senderRows: [3] } } }, 218],
  ])("estimates a %s node", (_name, node, height) => {
    expect(estimatedNodeSize(node)).toEqual({ width: 248, height });
  });
});

describe("free spot", () => {
  const rect = (x: number, y: number, height = 100) => ({ x, y, width: 248, height });
  it.each([
    ["clear", rect(0, 0), [rect(0, 300)], { x: 0, y: 0 }],
    ["pushed below", rect(0, 0), [rect(0, 50)], { x: 0, y: 174 }],
    ["then past the next", rect(0, 0), [rect(0, 50), rect(0, 200)], { x: 0, y: 324 }],
    ["under the margin apart", rect(0, 0), [rect(0, 123)], { x: 0, y: 247 }],
    ["a margin apart", rect(0, 0), [rect(0, 124)], { x: 0, y: 0 }],
    ["beside, a margin apart", rect(0, 0), [rect(272, 0)], { x: 0, y: 0 }],
    ["beside, closer", rect(0, 0), [rect(271, 0)], { x: 0, y: 124 }],
  ])("%s", (_name, node, occupied, spot) => expect(findFreeSpot(node, occupied)).toEqual(spot));

  it("gives up after 100 moves", () => {
    const wall = Array.from({ length: 150 }, (_, i) => rect(0, i * 124 + 10));
    expect(findFreeSpot(rect(0, 0), wall)).toEqual({ x: 0, y: 100 * 124 + 10 });
  });
});

describe("merging the model into the placed nodes", () => {
  const model = (extra: Partial<CanvasModelInput>) => buildCanvasModel(modelInput(extra)).nodes;
  const at = (nodes: readonly { id: string; position: { x: number; y: number } }[]) =>
    Object.fromEntries(nodes.map((n) => [decodeCanvasId(n.id), n.position]));

  it("keeps placed nodes, lets the unplaced self node follow and pushes a new device below a moved node", () => {
    const first = model({ senders: [sender("tx-1")] });
    const placed: PlacedNode[] = first.map((n) =>
      decodeCanvasId(n.id) === "tx-1" ? { ...n, position: { x: 418, y: -80 }, measured: { width: 248, height: 160 } } : n,
    );
    const next = model({ senders: [sender("tx-1")], setup: [NOTICE], networkDevices: [device("a", "10.0.0.2")] });
    const merged = mergePlacedNodes(placed, next, { layout: { "tx-1": { x: 418, y: -80 } }, rearranged: false });
    expect(at(merged)).toEqual({
      self: { x: 0, y: -290 },
      "tx-1": { x: 418, y: -80 },
      // Default (418, -143) collides with the moved sender (-80..80): 24 below it.
      "device:a": { x: 418, y: 104 },
    });
    expect((merged[1] as PlacedNode).measured).toEqual({ width: 248, height: 160 });
    expect(merged[2].data).toBe(next[2].data);
  });

  it("keeps a self node that the user placed or is dragging", () => {
    const first = model({});
    const moved: PlacedNode[] = [{ ...first[0], position: { x: 50, y: 50 }, dragging: true }];
    const next = model({ setup: [NOTICE] });
    expect(at(mergePlacedNodes(moved, next, { layout: {}, rearranged: false }))).toEqual({ self: { x: 50, y: 50 } });
    const saved = { self: { x: 50, y: 50 } };
    const savedModel = model({ layout: saved, setup: [NOTICE] });
    const still: PlacedNode[] = [{ ...first[0], position: { x: 60, y: 60 } }];
    expect(at(mergePlacedNodes(still, savedModel, { layout: saved, rearranged: false }))).toEqual({ self: { x: 60, y: 60 } });
  });

  it("places new nodes at saved positions, avoids them and drops nodes gone from the model", () => {
    const layout = { "device:b": { x: 418, y: -78 } };
    const next = model({ networkDevices: [device("a", "10.0.0.2"), device("b", "10.0.0.3")], layout });
    const gone: PlacedNode = { id: encodeCanvasId("tx-9"), type: "sender", position: { x: 0, y: 0 }, data: {} };
    const merged = mergePlacedNodes([gone], next, { layout, rearranged: false });
    // a's default (418, -173) meets b's saved spot (-78..72): pushed to 96.
    expect(at(merged)).toEqual({ self: { x: 0, y: -160 }, "device:a": { x: 418, y: 96 }, "device:b": { x: 418, y: -78 } });
  });

  it("places two new nodes of one merge apart", () => {
    const layout = { "device:x": { x: 418, y: -400 } };
    const next = model({ networkDevices: [device("a", "10.0.0.2"), device("b", "10.0.0.3")] });
    const occupied: PlacedNode[] = [{ id: encodeCanvasId("device:x"), type: "device", position: { x: 418, y: -200 }, data: {}, measured: { width: 248, height: 500 } }];
    const merged = mergePlacedNodes(occupied, [...next, { ...next[1], id: encodeCanvasId("device:x") } as CanvasNode], { layout, rearranged: false });
    expect(at(merged)).toEqual({ self: { x: 0, y: -160 }, "device:a": { x: 418, y: 324 }, "device:b": { x: 418, y: 498 }, "device:x": { x: 418, y: -200 } });
  });

  it("puts everything back at its default after Re-arrange", () => {
    const next = model({ senders: [sender("tx-1")] });
    const placed: PlacedNode[] = next.map((n) => ({ ...n, position: { x: 999, y: 999 } }));
    expect(at(mergePlacedNodes(placed, next, { layout: {}, rearranged: true }))).toEqual({ self: { x: 0, y: -160 }, "tx-1": { x: 0, y: 0 } });
  });
});

describe("layout after a drag", () => {
  it("keeps devices and current nodes, drops gone streams and rounds the dragged ones", () => {
    const saved = JSON.parse(
      '{"device:gone": {"x": 1, "y": 1}, "tx-old": {"x": 2, "y": 2}, "rx-1": {"x": 3, "y": 3}, "__proto__": {"x": 4, "y": 4}}',
    );
    const modelNodes = ["self", "rx-1", "tx-1", "__proto__"].map((id) => ({ id: encodeCanvasId(id) }));
    const next = layoutAfterDrag(saved, modelNodes, [{ id: encodeCanvasId("tx-1"), position: { x: 10.5, y: -3.5 } }]);
    expect(JSON.stringify(next)).toBe(
      '{"device:gone":{"x":1,"y":1},"rx-1":{"x":3,"y":3},"__proto__":{"x":4,"y":4},"tx-1":{"x":11,"y":-3}}',
    );
    expect(Object.getPrototypeOf(next)).toBe(Object.prototype);
  });
});
