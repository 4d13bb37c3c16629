// The device canvas in headless Chromium with the real mouse and keyboard, its bridge answered by
// the fake back end. Run: (cd ui && npm run e2e)
import { test } from "node:test";
import assert from "node:assert/strict";
import { SCENES, hearing, loft, manyDevices, streamsScene } from "./canvas_scenes.mjs";
import { openPage, screenshot, skip, useBrowser, waitFor } from "./harness.mjs";

let browser, fake$;

useBrowser((b, f) => {
  browser = b;
  fake$ = f;
});

async function open(options = {}, { viewport, inbound = {}, reducedMotion } = {}) {
  const fake = new fake$.FakeBackend(options);
  const opened = await openPage(browser, hearing(fake, inbound), { viewport });
  if (reducedMotion) await opened.page.emulateMedia({ reducedMotion });
  await opened.page.locator(".canvas-node.kind-self").waitFor();
  // The first fit has run once the viewport moved from the library's default.
  await opened.page.waitForFunction(() => {
    const v = document.querySelector(".react-flow__viewport");
    return v && v.style.transform !== "" && v.style.transform !== "translate(0px, 0px) scale(1)";
  });
  return { fake, ...opened };
}

const LOFT = () => loft(fake$);

async function centre(locator) {
  const box = await locator.boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

async function drag(page, from, to, steps = 12) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps });
  await page.mouse.up();
}

test("dragging a stopped sender onto a listening row aims it there and saves, starting nothing", { skip }, async () => {
  const { page, fake, problems } = await open({
    settings: {
      senders: [fake$.senderConfig({ id: "tx-a", label: "Kitchen", use_manual_ip: true, target_ip: "10.9.9.9" })],
      receivers: [],
      canvas_layout: {},
    },
    networkDevices: [LOFT()],
  });
  const saves = fake.count("save_settings");
  const out = page.locator('.canvas-node.kind-sender .canvas-handle.send[data-handleid="out"]');
  const row = page.locator(".device-row.receiver", { hasText: "Desk" }).locator(".canvas-handle");
  await drag(page, await centre(out), await centre(row));
  await waitFor(() => fake.count("update_sender") === 1 && fake.count("save_settings") === saves + 1);
  assert.deepEqual(fake.callsOf("update_sender")[0].args.config, {
    ...fake$.senderConfig({ id: "tx-a", label: "Kitchen" }),
    target_ip: "10.0.0.6",
    target_hostname: "loft",
    target_endpoint_id: "rx-2",
    target_endpoint_label: "Desk",
    use_manual_ip: false,
  });
  assert.equal(fake.count("start_sender"), 0);
  // The send edge follows from the model once the config came back.
  await page.locator(".stream-edge.kind-send.state-idle").waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

test("hosts and receivers named with quotes, backslashes or Object's own keys draw and take drops", { skip }, async () => {
  for (const name of ['a"b\\c', "constructor", "__proto__"]) {
    const receiverId = `r"${name}\\`;
    const { page, fake, problems } = await open({
      settings: { senders: [fake$.senderConfig({ id: "tx-a", label: "Kitchen" })], receivers: [], canvas_layout: {} },
      networkDevices: [fake$.remoteDevice(name, "10.0.0.8", { receivers: [{ id: receiverId, label: "Den" }] })],
    });
    const row = page.locator(".device-row.receiver", { hasText: "Den" }).locator(".canvas-handle");
    await drag(page, await centre(page.locator('[data-handleid="out"]')), await centre(row));
    await waitFor(() => fake.count("update_sender") === 1);
    const config = fake.callsOf("update_sender")[0].args.config;
    assert.deepEqual([config.target_hostname, config.target_endpoint_id], [name, receiverId]);
    await page.locator(".stream-edge.kind-send").waitFor();
    assert.deepEqual(problems, [], name);
    await page.close();
  }
});

test("a drop onto the device's head or onto nothing changes nothing", { skip }, async () => {
  const { page, fake } = await open({
    settings: { senders: [fake$.senderConfig({ id: "tx-a", label: "Kitchen" })], receivers: [], canvas_layout: {} },
    networkDevices: [LOFT()],
  });
  const out = await centre(page.locator('[data-handleid="out"]'));
  await drag(page, out, await centre(page.locator(".canvas-node.kind-device .canvas-node-label")));
  await drag(page, out, { x: out.x + 40, y: out.y + 200 });
  await page.waitForTimeout(300);
  assert.equal(fake.count("update_sender"), 0);
  await page.close();
});

test("a dragged node saves whole units; offline devices keep their place, removed streams lose theirs", { skip }, async () => {
  const { page, fake } = await open({
    settings: {
      senders: [],
      receivers: [fake$.receiverConfig({ id: "rx-a", label: "Speakers" })],
      canvas_layout: { "rx-a": { x: 0.5, y: -0.5 }, "device:gone": { x: 600, y: 40 }, "tx-removed": { x: 5, y: 5 } },
    },
  });
  const zoom = await page.evaluate(() => Number(/scale\(([^)]+)\)/.exec(document.querySelector(".react-flow__viewport").style.transform)[1]));
  // Mouse positions are whole pixels: at zoom 1 a move of (10, -3) from (0.5, -0.5) ends on
  // (10.5, -3.5).
  assert.equal(zoom, 1);
  const saves = fake.count("save_settings");
  const head = await centre(page.locator(".canvas-node.kind-receiver .canvas-node-label"));
  // The move that crosses the library's drag threshold only starts the drag; the rest is counted.
  const started = { x: Math.round(head.x) + 3, y: Math.round(head.y) };
  await page.mouse.move(started.x - 3, started.y);
  await page.mouse.down();
  await page.mouse.move(started.x, started.y);
  await page.mouse.move(started.x + 10, started.y - 3, { steps: 4 });
  await page.mouse.up();
  await waitFor(() => fake.count("save_settings") === saves + 1);
  const layout = fake.callsOf("save_settings").at(-1).args.settings.canvas_layout;
  assert.deepEqual(layout, { "rx-a": { x: 11, y: -3 }, "device:gone": { x: 600, y: 40 } });
  assert.equal(await page.locator(".modal-dialog").count(), 0, "a drag opens no dialog");
  await page.close();
});

test("keys delete and move nothing; Enter opens the focused node's dialog; Re-arrange saves an empty layout", { skip }, async () => {
  const { page, fake } = await open({
    settings: { senders: [], receivers: [fake$.receiverConfig({ id: "rx-a", label: "Speakers" })], canvas_layout: { "rx-a": { x: 0, y: 0 } } },
    networkDevices: [LOFT()],
  });
  const before = fake.count("save_settings");
  const receiver = page.locator(".canvas-node.kind-receiver");
  const box = await receiver.boundingBox();
  await page.mouse.click(box.x + 40, box.y + 14);
  await page.keyboard.press("Escape");
  for (const key of ["Backspace", "Delete", "ArrowRight", "ArrowDown"]) await page.keyboard.press(key);
  await page.waitForTimeout(200);
  assert.equal(await page.locator(".canvas-node").count(), 3);
  assert.deepEqual(await receiver.boundingBox(), box);
  assert.equal(fake.count("save_settings"), before);
  assert.equal(await page.locator(".react-flow__edge[tabindex]").count(), 0, "edges are no tab stops");

  await receiver.focus();
  await page.keyboard.press("Enter");
  await page.locator(".modal-dialog", { hasText: "Speakers" }).waitFor();
  await page.keyboard.press("Escape");

  await page.getByRole("button", { name: "Re-arrange" }).click();
  await waitFor(() => fake.count("save_settings") === before + 1);
  assert.deepEqual(fake.callsOf("save_settings").at(-1).args.settings.canvas_layout, {});
  await page.close();
});

test("focus goes back to Add when the dialog's opener is gone", { skip }, async () => {
  const { page, fake, problems } = await open({ networkDevices: [LOFT()] });
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-haspopup") === "menu");
  await page.getByRole("button", { name: "Configure loft" }).click();
  await page.getByRole("dialog", { name: "loft" }).waitFor();
  fake.networkDevices = [];
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await waitFor(focused);

  // A dialog opened from the Add menu, whose item is gone once the menu closed.
  await page.getByRole("button", { name: "Add" }).click();
  await page.getByRole("menuitem", { name: /Audio sender/ }).click();
  await page.getByRole("dialog").waitFor();
  await page.keyboard.press("Escape");
  await waitFor(focused);
  assert.deepEqual(problems, []);
  await page.close();
});

// Whether the moving dots and the status dots' pulses moved over `ms`: the page steps their
// transforms and opacities itself, on the canvas's clock.
function motionOver(page, ms = 600) {
  return page.evaluate(async (ms) => {
    const look = () => ({
      dots: [...document.querySelectorAll(".stream-edge-dot")].map((d) => d.style.transform),
      pulses: [...document.querySelectorAll(".status-badge.active .status-dot")].map((d) => d.style.opacity),
    });
    const before = look();
    await new Promise((ok) => setTimeout(ok, ms));
    const after = look();
    const changed = (key) => before[key].some((v, i) => v !== after[key][i]);
    return { dots: changed("dots"), pulses: changed("pulses"), set: [...after.dots, ...after.pulses].some((v) => v !== "") };
  }, ms);
}

test("active edges carry moving dots and status dots pulse unless reduced motion is asked for", { skip }, async () => {
  for (const [motion, shown] of [["no-preference", true], ["reduce", false]]) {
    const { options, inbound } = streamsScene(fake$);
    const { page } = await open(options, { inbound, reducedMotion: motion });
    await page.locator(".stream-edge.kind-receive.state-active").waitFor();
    const dots = page.locator(".stream-edge-dot.kind-send");
    assert.equal(await dots.count(), 3);
    const displays = await dots.evaluateAll((all) => all.map((d) => getComputedStyle(d).display));
    assert.deepEqual(displays.map((d) => d !== "none"), [shown, shown, shown], motion);
    assert.ok((await page.locator(".status-badge.active .status-dot").count()) > 0);
    // Hidden dots are not run either, and still dots are left as the style sheet draws them.
    assert.deepEqual(await motionOver(page), { dots: shown, pulses: shown, set: shown }, motion);
    // Turning reduced motion on stops both where they are drawn by the style sheet.
    if (shown) {
      await page.emulateMedia({ reducedMotion: "reduce" });
      await page.waitForTimeout(300);
      assert.deepEqual(await motionOver(page), { dots: false, pulses: false, set: false }, "turned on");
    }
    await page.close();
  }
});

// Where the nodes lie against the canvas and the toolbar floating over its top-left corner.
function placement(page) {
  return page.evaluate(() => {
    const area = document.querySelector(".react-flow").getBoundingClientRect();
    const bar = document.querySelector(".canvas-toolbar").getBoundingClientRect();
    const nodes = [...document.querySelectorAll(".react-flow__node")].map((n) => n.getBoundingClientRect());
    return {
      nodes: nodes.length,
      inside: nodes.every((r) => r.left >= area.left && r.right <= area.right && r.top >= area.top && r.bottom <= area.bottom),
      clearOfToolbar: nodes.every((r) => r.top >= bar.bottom || r.left >= bar.right || r.right <= bar.left),
    };
  });
}
const viewportOf = (page) => page.evaluate(() => document.querySelector(".react-flow__viewport").style.transform);

test("a fit leaves every node clear of the toolbar", { skip }, async () => {
  const scenes = {
    streams: streamsScene(fake$),
    "three devices": { options: { networkDevices: manyDevices(fake$, 3) }, inbound: {} },
  };
  for (const viewport of [{ width: 960, height: 640 }, { width: 420, height: 420 }, { width: 1280, height: 800 }]) {
    for (const [name, { options, inbound }] of Object.entries(scenes)) {
      const what = `${name} at ${viewport.width}x${viewport.height}`;
      const { page, problems } = await open(options, { viewport, inbound });
      await page.locator(".canvas-node.kind-device").first().waitFor();
      await page.waitForTimeout(300);
      assert.deepEqual(await placement(page), { nodes: await page.locator(".react-flow__node").count(), inside: true, clearOfToolbar: true }, `first fit, ${what}`);
      await page.getByRole("button", { name: "Zoom In" }).click();
      await page.getByRole("button", { name: "Fit View" }).click();
      await page.waitForTimeout(300);
      const after = await placement(page);
      assert.deepEqual([after.inside, after.clearOfToolbar], [true, true], `fit button, ${what}`);
      assert.deepEqual(problems, []);
      await page.close();
    }
  }
});

test("devices found after the first fit are brought into view until the user moves the view", { skip }, async () => {
  const { options, inbound } = streamsScene(fake$);
  const { page, fake, problems } = await open({ ...options, networkDevices: [] }, { inbound });
  await page.getByText("Scanning for devices...").waitFor();
  await page.waitForTimeout(300);
  fake.networkDevices = manyDevices(fake$, 6);
  await waitFor(async () => {
    const now = await placement(page);
    return now.nodes === 9 && now.inside && now.clearOfToolbar;
  }, 10000, "the six devices in view");

  // A pan by the user: later devices leave the view where the user put it.
  const area = await page.locator(".react-flow__pane").boundingBox();
  const from = { x: area.x + 20, y: area.y + area.height / 2 };
  await drag(page, from, { x: from.x + 60, y: from.y - 40 }, 6);
  await page.waitForTimeout(300);
  const panned = await viewportOf(page);
  fake.networkDevices = manyDevices(fake$, 12);
  await waitFor(async () => (await placement(page)).nodes === 15, 10000, "twelve devices");
  await page.waitForTimeout(500);
  assert.equal(await viewportOf(page), panned);
  assert.equal((await placement(page)).inside, false, "the new devices stay outside the view");
  assert.deepEqual(problems, []);
  await page.close();
});

test("the animations step on one clock, rest with the background dots while the view is panned and are back where it stops", { skip }, async () => {
  const { options, inbound } = streamsScene(fake$);
  const { page, fake, problems } = await open(options, { inbound });
  await page.locator(".stream-edge.kind-receive.state-active").waitFor();
  const shown = () => page.evaluate(() => getComputedStyle(document.querySelector(".react-flow__background")).display !== "none");
  // Style animations that run (connecting edges and nodes) step on the clock's ticks, 15 a
  // second: their starts are on ticks. The dots and pulses are stepped by the clock itself.
  const offTick = () =>
    page.evaluate(() => {
      const tick = 1000 / 15;
      const endless = document
        .querySelector(".canvas-wrap")
        .getAnimations({ subtree: true })
        .filter((a) => a.playState === "running" && a.effect.getTiming().iterations === Infinity);
      const off = endless
        .filter((a) => {
          const easing = a.effect.getTiming().easing;
          const off = typeof a.startTime === "number" ? a.startTime % tick : NaN;
          return !easing.startsWith("steps(") || !(Math.min(off, tick - off) < 0.05);
        })
        .map((a) => `${a.animationName} ${a.effect.getTiming().easing} ${a.startTime}`);
      return { running: endless.length > 0, off };
    });
  const running = { dots: true, pulses: true, set: true };
  assert.equal(await shown(), true);
  assert.deepEqual(await motionOver(page), running);
  // Nothing but the clock's own motions runs at rest.
  assert.deepEqual(await offTick(), { running: false, off: [] });
  const area = await page.locator(".react-flow__pane").boundingBox();
  const from = { x: area.x + 20, y: area.y + area.height / 2 };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + 40, from.y - 30, { steps: 5 });
  assert.equal(await shown(), false, "hidden during the pan");
  assert.deepEqual(await motionOver(page), { dots: false, pulses: false, set: true }, "held during the pan");
  const panned = await viewportOf(page);
  await page.mouse.up();
  await waitFor(shown, 5000, "the dots back");
  assert.deepEqual(await motionOver(page), running, "running again where the view stops");
  assert.equal(await viewportOf(page), panned);
  fake.setSender("tx-a", "connecting");
  await page.locator(".canvas-node.kind-sender.state-connecting").waitFor();
  await page.waitForTimeout(300);
  assert.deepEqual(await offTick(), { running: true, off: [] }, "a connecting sender");
  // The dots follow the viewport: the pattern's phase is the viewport's offset.
  const [x, zoom, pattern] = await page.evaluate(() => [
    ...(/translate\(([-\d.]+)px, [-\d.]+px\) scale\(([-\d.]+)\)/.exec(document.querySelector(".react-flow__viewport").style.transform).slice(1)),
    document.querySelector(".react-flow__background pattern").getAttribute("x"),
  ]);
  assert.ok(Math.abs(Number(pattern) - (Number(x) % (24 * Number(zoom)))) < 0.01, `${pattern} for ${x} at ${zoom}`);
  assert.deepEqual(problems, []);
  await page.close();
});

test("screenshots with fixed data", { skip }, async () => {
  for (const viewport of [{ width: 960, height: 640 }, { width: 420, height: 420 }]) {
    for (const name of ["empty", "streams", "many"]) {
      const { options, inbound } = SCENES[name](fake$);
      const { page, problems } = await open(options, { viewport, inbound, reducedMotion: "reduce" });
      if (name === "empty") await page.getByText("Scanning for devices...").waitFor();
      if (name === "many") await page.getByText("64 devices online").waitFor();
      if (name === "streams") await page.locator(".stream-edge.kind-receive").waitFor();
      // The first fit came with the first node; fit what the polls brought since.
      await page.getByRole("button", { name: "Fit View" }).click();
      await page.waitForTimeout(400);
      await screenshot(page, `canvas-${name}-${viewport.width}x${viewport.height}.png`);
      assert.deepEqual(problems, []);
      await page.close();
    }
  }
});

test("a connecting node keeps its warning ring under reduced motion, only its swelling stops", { skip }, async () => {
  for (const [motion, animation] of [["no-preference", "node-pulse"], ["reduce", "none"]]) {
    const { options, inbound } = streamsScene(fake$);
    const { page, fake } = await open(options, { inbound, reducedMotion: motion });
    fake.setSender("tx-a", "connecting");
    const node = page.locator(".canvas-node.kind-sender.state-connecting");
    await node.waitFor();
    // Past the border's and glow's transitions.
    await page.waitForTimeout(500);
    const look = await node.evaluate((n) => {
      const s = getComputedStyle(n);
      return { animation: s.animationName, border: s.borderTopColor, shadow: s.boxShadow };
    });
    assert.equal(look.animation, animation, motion);
    assert.equal(look.border, "rgb(245, 197, 66)", motion);
    assert.match(look.shadow, /rgba\(245, 197, 66, 0\.3\) 0px 0px 0px [\d.]+px/, motion);
    await page.close();
  }
});
