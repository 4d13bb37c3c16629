// The remote-device dialog, the pairing request and the trackpad overlay in headless Chromium:
// the page as built, its bridge answered by the fake back end, gestures made of real touch events.
// Run: (cd ui && npm run e2e)
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, screenshot, skip, useBrowser, waitFor } from "./harness.mjs";

let browser, fake$;

useBrowser((b, f) => {
  browser = b;
  fake$ = f;
});

function fakeWithLoft() {
  const fake = new fake$.FakeBackend({
    networkDevices: [fake$.remoteDevice("loft", "10.0.0.6", { receivers: [{ id: "rx-loft", label: "Living room" }] })],
    thisDevice: fake$.remoteDevice("studio", "10.0.0.2", { receivers: [] }),
    inputSettings: {
      host_enabled: true,
      receive_enabled: true,
      targets: [{ id: "kvm-1", name: "loft", ip: "10.0.0.6", fingerprint: "A1B2C3D4E5F60718", hotkey: [29, 56, 3] }],
    },
  });
  fake.input.controller.capture_backend = "X11";
  fake.input.controller.targets[0].state = "connected";
  return fake;
}

async function openTrackpad(fake, viewport) {
  const opened = await openPage(browser, (command, args) => fake.invoke(command, args), { viewport });
  const { page } = opened;
  await page.locator(".canvas-node.kind-device").click();
  await page.getByRole("button", { name: "On-screen trackpad" }).click();
  await page.getByRole("dialog", { name: "Trackpad" }).waitFor();
  await waitFor(() => fake.input.controller.active === "kvm-1");
  await page.locator(".trackpad-surface:not(.inactive)").waitFor();
  return opened;
}

// The input commands the page sent from `from` on, as [name, args].
const inputCalls = (fake, from = 0) =>
  fake.calls.slice(from).filter((c) => c.command.startsWith("input_")).map((c) => [c.command, c.args]);
const button = (code, pressed) => ["input_send_button", { code, pressed }];
const key = (code, pressed) => ["input_send_key", { code, pressed }];
const click = (code) => [button(code, true), button(code, false)];

// Touches through the DevTools protocol, each with a time stamp of the test's choosing, so the
// gestures' timing does not depend on how busy the machine is.
async function touchscreen(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Emulation.setTouchEmulationEnabled", { enabled: true, maxTouchPoints: 5 });
  const box = await page.locator(".trackpad-surface").boundingBox();
  const origin = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  let base = Date.now() / 1000;
  const points = new Map();
  const at = (id, p) => ({ id, x: origin.x + p.x, y: origin.y + p.y });
  const send = (type, ms, touchPoints) => cdp.send("Input.dispatchTouchEvent", { type, timestamp: base + ms / 1000, touchPoints });
  return {
    down: (id, x, y, ms) => {
      points.set(id, { x, y });
      return send("touchStart", ms, [...points].map(([i, p]) => at(i, p)));
    },
    move: (id, x, y, ms) => {
      points.set(id, { x, y });
      return send("touchMove", ms, [...points].map(([i, p]) => at(i, p)));
    },
    up: (id, ms) => {
      const p = points.get(id);
      points.delete(id);
      return send("touchEnd", ms, [at(id, p)]);
    },
    // Each gesture starts long after the one before, so no tap arms a drag in the next.
    later() {
      base += 10;
    },
  };
}

test("touch gestures become clicks, motion, right and middle clicks and drags", { skip }, async () => {
  const fake = fakeWithLoft();
  const { page, problems } = await openTrackpad(fake);
  const touch = await touchscreen(page);
  const motion = ["input_send_motion"];
  const rows = [
    ["a 150 ms tap within 5 px", [["down", 0, 0, 0, 0], ["move", 0, 3, 4, 60], ["up", 0, 150]], [motion, ...click(272)]],
    ["9 px", [["down", 0, 0, 0, 0], ["move", 0, 9, 0, 60], ["up", 0, 150]], [motion]],
    ["two fingers", [["down", 0, 0, 0, 0], ["down", 1, 60, 0, 10], ["up", 1, 100], ["up", 0, 120]], click(273)],
    ["three fingers", [["down", 0, 0, 0, 0], ["down", 1, 60, 0, 10], ["down", 2, 120, 0, 20], ["up", 2, 100], ["up", 1, 110], ["up", 0, 120]], click(274)],
    ["a tap, then a drag", [["down", 0, 0, 0, 0], ["up", 0, 60], ["down", 0, 0, 0, 200], ["move", 0, 12, 0, 260], ["move", 0, 40, 0, 400], ["up", 0, 500]], [...click(272), button(272, true), motion, button(272, false)]],
  ];
  for (const [name, steps, expected] of rows) {
    touch.later();
    const from = fake.calls.length;
    for (const [kind, id, a, b, c] of steps) {
      if (kind === "down") await touch.down(id, a, b, c);
      else if (kind === "move") await touch.move(id, a, b, c);
      else await touch.up(id, a);
    }
    await waitFor(() => inputCalls(fake, from).length >= expected.length);
    await page.waitForTimeout(100);
    const got = inputCalls(fake, from)
      // Moves may come in one frame or in several.
      .filter(([n], i, all) => !(n === "input_send_motion" && all[i - 1]?.[0] === "input_send_motion"))
      .map(([n, args]) => (n === "input_send_motion" ? [n] : [n, args]));
    assert.deepEqual(got, expected, name);
  }

  // One move of 2 px and one of 30 px, each alone in its frame.
  for (const [d, expected] of [[2, 2.88], [30, 126]]) {
    touch.later();
    const from = fake.calls.length;
    await touch.down(0, 0, 0, 0);
    await touch.move(0, d, 0, 400);
    await touch.up(0, 800);
    await waitFor(() => inputCalls(fake, from).length >= 1);
    const [[n, args]] = inputCalls(fake, from);
    assert.equal(n, "input_send_motion");
    assert.ok(Math.abs(args.dx - expected) < 1e-6 && args.dy === 0, `${d} px went ${JSON.stringify(args)}`);
  }
  assert.deepEqual(problems, []);
});

test("fifty moves in one frame send one motion command", { skip }, async () => {
  const fake = fakeWithLoft();
  const { page } = await openTrackpad(fake);
  const from = fake.calls.length;
  await page.evaluate(() => {
    const surface = document.querySelector(".trackpad-surface");
    const fire = (type, x) =>
      surface.dispatchEvent(new PointerEvent(type, { pointerId: 77, pointerType: "touch", clientX: x, clientY: 100, bubbles: true }));
    fire("pointerdown", 100);
    for (let i = 1; i <= 50; i++) fire("pointermove", 100 + 2 * i);
  });
  await waitFor(() => inputCalls(fake, from).length >= 1);
  await page.waitForTimeout(300);
  const sent = inputCalls(fake, from);
  assert.equal(sent.length, 1, JSON.stringify(sent));
  assert.ok(Math.abs(sent[0][1].dx - 50 * 2.88) < 1e-6);
});

test("keys with latched modifiers, an emoji typed and deleted, and Done mid-drag", { skip }, async () => {
  const fake = fakeWithLoft();
  const { page, problems } = await openTrackpad(fake);
  let from = fake.calls.length;
  await page.getByRole("button", { name: "Ctrl" }).click();
  await page.getByRole("button", { name: "Keyboard" }).click();
  await page.keyboard.type("c");
  await waitFor(() => inputCalls(fake, from).length >= 4);
  assert.deepEqual(inputCalls(fake, from), [key(29, true), key(46, true), key(46, false), key(29, false)]);
  assert.equal(await page.getByRole("button", { name: "Ctrl" }).getAttribute("aria-pressed"), "false");

  from = fake.calls.length;
  await page.keyboard.insertText("😀");
  await waitFor(() => inputCalls(fake, from).length >= 1);
  await page.keyboard.press("Backspace");
  await waitFor(() => inputCalls(fake, from).length >= 3);
  await page.waitForTimeout(200);
  assert.deepEqual(inputCalls(fake, from), [["input_send_text", { text: "😀" }], key(14, true), key(14, false)]);

  // The keyboard toggle closes the keyboard again rather than reopening it.
  await page.getByRole("button", { name: "Keyboard" }).click();
  assert.equal(await page.locator(".keyboard-toggle.latched").count(), 0);

  const touch = await touchscreen(page);
  await touch.down(0, 0, 0, 0);
  await touch.up(0, 60);
  await touch.down(0, 0, 0, 200);
  await touch.move(0, 20, 0, 300);
  // The tap's click, then the drag's press.
  await waitFor(() => inputCalls(fake).filter(([n, a]) => n === "input_send_button" && a.pressed).length === 2);
  await page.getByRole("button", { name: "Alt" }).click();
  from = fake.calls.length;
  await page.getByRole("button", { name: "Done" }).click();
  await waitFor(() => inputCalls(fake, from).length >= 2);
  assert.deepEqual(inputCalls(fake, from), [button(272, false), ["input_set_active", { target: null }]]);
  assert.equal(await page.getByRole("dialog", { name: "Trackpad" }).count(), 0);
  assert.deepEqual(problems, []);
});

for (const viewport of [{ width: 960, height: 640 }, { width: 420, height: 420 }]) {
  const size = `${viewport.width}x${viewport.height}`;
  test(`the remote-device dialog, the pairing request and the trackpad at ${size}`, { skip }, async () => {
    const fake = fakeWithLoft();
    Object.assign(fake.input.controller.targets[0], { state: "confirm_code", needs_confirmation: true, pairing_code: 42 });
    const { page, problems } = await openPage(browser, (command, args) => fake.invoke(command, args), { viewport });
    await page.locator(".canvas-node.kind-device").click();
    const remote = page.getByRole("dialog", { name: "loft" });
    await remote.getByText("Does loft show code").waitFor();
    await screenshot(page, `remote-dialog-${size}.png`);

    const id = fake.addPairingRequest("tablet", "0123456789abcdef", 42);
    const request = page.getByRole("dialog", { name: "Allow remote control?" });
    await request.waitFor();
    assert.equal(await request.locator(".pairing-code").textContent(), "000 042");
    assert.equal(
      await request.locator(".pairing-text").first().textContent(),
      "tablet wants to control this device's keyboard and mouse.",
    );
    assert.notEqual(await page.evaluate(() => document.activeElement?.textContent), "Allow");
    await screenshot(page, `pairing-request-${size}.png`);
    await page.keyboard.press("Escape");
    await waitFor(() => fake.count("input_decide_pairing") === 1);
    assert.deepEqual(fake.callsOf("input_decide_pairing")[0].args, { requestId: id, approve: false });
    await request.waitFor({ state: "detached" });
    assert.equal(await remote.count(), 1, "the dialog under the request stays open");

    await remote.getByRole("button", { name: "Same code" }).click();
    await remote.getByRole("button", { name: "On-screen trackpad", disabled: false }).waitFor();
    await remote.getByRole("button", { name: "On-screen trackpad" }).click();
    await page.locator(".trackpad-surface:not(.inactive)").waitFor();
    await screenshot(page, `trackpad-${size}.png`);
    // Everything of the overlay is on screen.
    for (const name of ["Done", "Left", "Right", "Keyboard", "Del"]) {
      const box = await page.getByRole("button", { name, exact: true }).boundingBox();
      assert.ok(box.y + box.height <= viewport.height && box.x + box.width <= viewport.width, `${name} at ${JSON.stringify(box)}`);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
}
