// The dialogs in headless Chromium with real keys, focus and layout: the page as built, its
// bridge answered by the fake back end, and the canvas replaced by a row of openers so each
// dialog opens on its own. Run: (cd ui && npm run e2e)
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { importFromUi, openPage, screenshot, skip, uiDir, useBrowser, waitFor } from "./harness.mjs";

let browser, fakeModule;

async function buildWithTestCanvas() {
  const { build } = await importFromUi("vite");
  const outDir = join(mkdtempSync(join(tmpdir(), "vendaro-dialogs-")), "dist");
  await build({
    root: uiDir,
    configFile: join(uiDir, "vite.config.ts"),
    logLevel: "warn",
    resolve: { alias: [{ find: /^\.\/components\/DeviceCanvas$/, replacement: join(uiDir, "src", "testing", "DialogTestCanvas.tsx") }] },
    build: { outDir, emptyOutDir: true },
  });
  return outDir;
}

useBrowser((b, f) => {
  browser = b;
  fakeModule = f;
}, { dist: buildWithTestCanvas });

const STORED = () => ({
  senders: [
    fakeModule.senderConfig({
      id: "tx-a",
      label: "Kitchen",
      target_hostname: "loft",
      target_ip: "10.0.0.6",
      target_endpoint_id: "rx-loft",
      target_endpoint_label: "Loft speakers",
    }),
  ],
  receivers: [fakeModule.receiverConfig({ id: "rx-a", label: "Speakers" })],
  canvas_layout: {},
});

const INPUT = {
  host_enabled: true,
  receive_enabled: true,
  targets: [{ id: "kvm-1", name: "laptop", ip: "10.0.0.6", fingerprint: "aa", hotkey: [29, 56, 2] }],
  trusted_hosts: [{ fingerprint: "bb", name: "tablet" }],
};

async function open(options = {}, pageOptions) {
  const fake = new fakeModule.FakeBackend({
    settings: STORED(),
    inputSettings: INPUT,
    thisDevice: fakeModule.remoteDevice("studio", "10.0.0.2", { receivers: [] }),
    networkDevices: [fakeModule.remoteDevice("loft", "10.0.0.6", { receivers: [{ id: "rx-loft", label: "Loft speakers" }] })],
    ...options,
  });
  fake.input.controller.capture_backend = "X11";
  const opened = await openPage(browser, (command, args) => fake.invoke(command, args), pageOptions);
  await opened.page.locator(".canvas-tool", { hasText: "Open tx-a" }).waitFor();
  return { fake, ...opened };
}

const settingsSent = (fake) => fake.callsOf("set_input_settings").map((c) => c.args.settings);

test("the recorder takes real keys: a chord after the last key is up, right-hand codes, Esc kept inside", { skip }, async () => {
  const { page, fake, problems } = await open();
  await page.getByRole("button", { name: "This device" }).click();
  const cycle = page.getByRole("button", { name: /^Cycle hotkey:/ });
  await cycle.click();
  await page.keyboard.down("Control");
  await page.keyboard.down("Alt");
  await page.keyboard.press("Digit2");
  assert.equal(await cycle.textContent(), "Ctrl + Alt + 2");
  await page.keyboard.up("Alt");
  assert.equal(settingsSent(fake).length, 0);
  await page.keyboard.up("Control");
  await waitFor(() => settingsSent(fake).length === 1);
  assert.deepEqual(settingsSent(fake)[0].cycle_hotkey, [29, 56, 3]);

  await cycle.click();
  await page.keyboard.down("ControlRight");
  await page.keyboard.press("KeyK");
  await page.keyboard.up("ControlRight");
  await waitFor(() => settingsSent(fake).length === 2);
  assert.deepEqual(settingsSent(fake)[1].cycle_hotkey, [97, 37]);
  await waitFor(async () => (await cycle.textContent()) === "Right Ctrl + K");

  // Modifiers alone keep it recording; a lone typing key is a hotkey.
  await cycle.click();
  await page.keyboard.press("Control");
  assert.equal(await cycle.textContent(), "Press keys…");
  assert.equal(await cycle.getAttribute("class"), "hotkey-chip recording");
  await page.keyboard.press("KeyA");
  await waitFor(() => settingsSent(fake).length === 3);
  assert.deepEqual(settingsSent(fake)[2].cycle_hotkey, [30]);
  // A lone Esc is a hotkey too, and does not close the dialog.
  await cycle.click();
  await page.keyboard.press("Escape");
  await waitFor(() => settingsSent(fake).length === 4);
  assert.deepEqual(settingsSent(fake)[3].cycle_hotkey, [1]);
  assert.equal(await page.getByRole("dialog").count(), 1);
  await cycle.click();
  await page.keyboard.down("Control");
  await page.keyboard.press("Escape");
  await page.keyboard.up("Control");
  await waitFor(() => settingsSent(fake).length === 5);
  assert.deepEqual(settingsSent(fake)[4].cycle_hotkey, [29, 1]);
  assert.equal(await page.getByRole("dialog").count(), 1);
  assert.deepEqual(problems, []);
});

test("after the dialog closes mid-recording, keys reach the page again", { skip }, async () => {
  const { page } = await open();
  await page.getByRole("button", { name: "This device" }).click();
  await page.getByRole("button", { name: /^Return hotkey:/ }).click();
  await page.getByRole("button", { name: "Close" }).click();
  assert.equal(await page.getByRole("dialog").count(), 0);
  await page.getByRole("button", { name: "Open tx-a" }).click();
  const name = page.getByLabel("Name");
  await name.fill("");
  await page.keyboard.type("Hall");
  assert.equal(await name.inputValue(), "Hall");
  await page.keyboard.press("Escape");
  assert.equal(await page.getByRole("dialog").count(), 0);
});

test("a name and then a checkbox in quick succession keep both, and a slider saves once", { skip }, async () => {
  const { page, fake } = await open();
  fake.delay("update_sender", 300, 2);
  await page.getByRole("button", { name: "Open tx-a" }).click();
  await page.getByLabel("Name").fill("Studio");
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: "Advanced" }).click();
  await page.getByLabel("Start automatically when Vendaro opens").click();
  await waitFor(() => fake.count("update_sender") === 2 && fake.writes.at(-1)?.senders[0].auto_start === true);
  assert.equal(fake.writes.at(-1).senders[0].label, "Studio");
  assert.deepEqual(Object.keys(fake.callsOf("update_sender")[1].args.config).length, 11);

  const slider = page.getByLabel("Studio volume");
  await slider.focus();
  const before = fake.count("update_sender");
  const writes = fake.writes.length;
  for (let i = 0; i < 20; i++) await page.keyboard.down("ArrowLeft");
  await page.keyboard.up("ArrowLeft");
  await waitFor(() => fake.writes.length === writes + 1);
  const volumes = fake.callsOf("update_sender").slice(before).map((c) => c.args.config.volume);
  assert.equal(volumes.length, 21);
  assert.equal(volumes.at(-1), 0.8);
  assert.equal(fake.writes.at(-1).senders[0].volume, 0.8);
});

for (const [opener, least] of [
  ["This device", 12],
  ["Open tx-a", 6],
  ["Open rx-a", 5],
]) {
  test(`Tab stays inside the dialog of "${opener}" with a visible ring on every control, and focus returns`, { skip }, async () => {
    const { page } = await open();
    await page.getByRole("button", { name: opener }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("dialog").waitFor();
    const seen = new Set();
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press(i % 7 === 6 ? "Shift+Tab" : "Tab");
      const info = await page.evaluate(() => {
        const el = document.activeElement;
        const style = getComputedStyle(el);
        return {
          inside: !!el.closest(".modal-dialog"),
          key: `${[...document.querySelectorAll("*")].indexOf(el)} ${el.tagName} ${el.getAttribute("aria-label") ?? el.textContent}`,
          ring: (style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2) || style.boxShadow !== "none",
        };
      });
      assert.ok(info.inside, `focus left the dialog at ${info.key}`);
      assert.ok(info.ring, `no focus ring on ${info.key}`);
      seen.add(info.key);
    }
    assert.ok(seen.size >= least, `only ${seen.size} stops: ${[...seen].join(", ")}`);
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), opener);
  });
}

test("the privacy notice over the this-device dialog: Escape closes only it", { skip }, async () => {
  const { page } = await open();
  await page.getByRole("button", { name: "This device" }).click();
  await page.getByRole("button", { name: "Privacy policy" }).click();
  const notice = page.getByRole("dialog", { name: "Privacy Policy" });
  await notice.waitFor();
  assert.equal(await notice.locator(".policy-text p").first().textContent(), "Effective October 13, 2026.");
  assert.equal(await notice.locator("h3").count(), 7);
  await page.keyboard.press("Escape");
  assert.equal(await page.getByRole("dialog").count(), 1);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Privacy policy");
  await page.keyboard.press("Escape");
  assert.equal(await page.getByRole("dialog").count(), 0);
});

for (const viewport of [
  { width: 960, height: 640 },
  { width: 420, height: 420 },
]) {
  test(`screenshots of each dialog at ${viewport.width}x${viewport.height}`, { skip }, async () => {
    const { page, fake } = await open({}, { viewport });
    fake.input.receiver.hosts = [{ name: "tablet", fingerprint: "bb", controlling: false, code: 4321 }];
    const size = `${viewport.width}x${viewport.height}`;
    const shots = [
      ["This device", "this-device"],
      ["Open tx-a", "sender"],
      ["Open rx-a", "receiver"],
    ];
    for (const [opener, name] of shots) {
      await page.getByRole("button", { name: opener }).click();
      const box = await page.locator(".modal-dialog").boundingBox();
      assert.ok(box.width <= Math.min(420, viewport.width) && box.height <= viewport.height, `${name} overflows`);
      await screenshot(page, `dialog-${name}-${size}.png`);
      if (name !== "this-device") {
        await page.getByRole("button", { name: "Advanced" }).click();
        await screenshot(page, `dialog-${name}-advanced-${size}.png`);
      }
      await page.keyboard.press("Escape");
    }
    await page.getByRole("button", { name: "This device" }).click();
    await page.getByRole("button", { name: "Privacy policy" }).click();
    await screenshot(page, `dialog-privacy-${size}.png`);
  });
}
