// The built page in headless Chromium, served with the shell's content security policy, its
// bridge answered by the fake back end. Run: (cd ui && npm run e2e)
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, screenshot, skip, useBrowser, waitFor } from "./harness.mjs";

let browser, fakeModule;

useBrowser((b, f) => {
  browser = b;
  fakeModule = f;
});

const STORED = () => ({
  senders: [
    fakeModule.senderConfig({ id: "tx-a", label: "Kitchen", target_hostname: "loft", target_ip: "10.0.0.6", target_endpoint_id: "rx-loft" }),
  ],
  receivers: [fakeModule.receiverConfig({ id: "rx-a", label: "Speakers", auto_start: true })],
  canvas_layout: { self: { x: 0, y: 0 } },
});

// `prepare` sets the fake's faults before the page loads: the page's first requests go out
// before its first render, too early for a fault set once the page is open.
async function open(options = {}, pageOptions, prepare = () => {}) {
  const fake = new fakeModule.FakeBackend({ settings: STORED(), ...options });
  prepare(fake);
  const opened = await openPage(browser, (command, args) => fake.invoke(command, args), pageOptions);
  return { fake, ...opened };
}

test("starts in order, hands the stored streams over and starts the automatic ones", { skip }, async () => {
  const { page, fake, problems, answersBefore } = await open();
  await page.locator(".app-bar h1", { hasText: "Vendaro" }).waitFor();
  await waitFor(() => fake.count("start_receiver") === 1);
  assert.deepEqual(fake.commands().slice(0, 8), [
    "get_platform_info",
    "get_settings",
    "get_stream_info",
    "get_input_status",
    "get_network_devices",
    "get_this_device",
    "get_input_devices",
    "get_output_devices",
  ]);
  assert.deepEqual(answersBefore.slice(0, 8), [0, 0, 0, 0, 0, 0, 0, 0]);
  const after = fake.commands().filter((c) => ["plugin:autostart|is_enabled", "sync_stream_configs", "save_settings"].includes(c));
  assert.deepEqual(after.slice(0, 3), ["plugin:autostart|is_enabled", "sync_stream_configs", "save_settings"]);
  assert.equal(JSON.stringify(fake.callsOf("save_settings")[0].args.settings), JSON.stringify(STORED()));
  assert.equal(fake.count("get_platform_info"), 1);
  assert.equal(await page.title(), "Vendaro");
  assert.equal(await page.locator(".tagline").textContent(), "Share audio, keyboard and mouse between devices");
  await page.waitForFunction(() => document.fonts.status === "loaded");
  assert.ok(await page.evaluate(() => [...document.fonts].some((f) => f.family.includes("Inter") && f.status === "loaded")));
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a failed poll writes the page's own console line, nothing else", { skip }, async () => {
  const { page, problems, pageLines } = await open({}, undefined, (fake) => {
    fake.fail("get_stream_info", "Lock error: poisoned lock: another task failed inside", 1);
    fake.fail("get_input_devices", "task 3 panicked", 1);
  });
  await waitFor(() => pageLines.length >= 1);
  await page.waitForTimeout(2500);
  assert.ok(pageLines.some((l) => l === "Failed to refresh input devices: task 3 panicked"), pageLines.join("\n"));
  assert.deepEqual(problems, []);
  await page.close();
});

test("theme values by computed style", { skip }, async () => {
  const { page } = await open();
  await page.locator(".app-bar").waitFor();
  const COLOURS = {
    "--bg-base": "rgb(11, 11, 12)",
    "--bg-elevated": "rgb(17, 17, 19)",
    "--bg-surface": "rgb(23, 23, 26)",
    "--bg-hover": "rgb(34, 34, 38)",
    "--border-subtle": "rgba(255, 255, 255, 0.07)",
    "--border-default": "rgba(255, 255, 255, 0.13)",
    "--text-primary": "rgb(245, 243, 238)",
    "--text-secondary": "rgb(168, 166, 160)",
    "--text-muted": "rgb(133, 131, 125)",
    "--brand": "rgb(124, 92, 255)",
    "--brand-2": "rgb(169, 150, 255)",
    "--brand-glow": "rgba(124, 92, 255, 0.14)",
    "--brand-glow-strong": "rgba(124, 92, 255, 0.28)",
    "--sender-primary": "rgb(255, 138, 61)",
    "--sender-secondary": "rgb(255, 178, 122)",
    "--sender-glow": "rgba(255, 138, 61, 0.14)",
    "--sender-glow-strong": "rgba(255, 138, 61, 0.26)",
    "--receiver-primary": "rgb(56, 168, 245)",
    "--receiver-secondary": "rgb(133, 203, 255)",
    "--receiver-glow": "rgba(56, 168, 245, 0.14)",
    "--receiver-glow-strong": "rgba(56, 168, 245, 0.26)",
    "--input-primary": "rgb(124, 92, 255)",
    "--input-secondary": "rgb(169, 150, 255)",
    "--input-glow": "rgba(124, 92, 255, 0.14)",
    "--input-glow-strong": "rgba(124, 92, 255, 0.28)",
    "--success": "rgb(52, 211, 153)",
    "--success-secondary": "rgb(110, 231, 183)",
    "--success-glow": "rgba(52, 211, 153, 0.2)",
    "--warning": "rgb(245, 197, 66)",
    "--warning-soft": "rgba(245, 197, 66, 0.1)",
    "--warning-glow": "rgba(245, 197, 66, 0.3)",
    "--danger": "rgb(248, 113, 113)",
    "--danger-secondary": "rgb(252, 165, 165)",
    "--danger-glow": "rgba(248, 113, 113, 0.14)",
    "--danger-border": "rgba(248, 113, 113, 0.4)",
    "--accent": "rgb(169, 150, 255)",
    "--border": "rgba(255, 255, 255, 0.07)",
    "--bg-tertiary": "rgb(34, 34, 38)",
  };
  // Each variable resolved the way the page uses it: as a colour.
  const resolved = await page.evaluate((names) => {
    const probe = document.createElement("i");
    document.body.append(probe);
    const out = {};
    for (const name of names) {
      probe.style.color = `var(${name})`;
      out[name] = getComputedStyle(probe).color;
    }
    probe.remove();
    const root = getComputedStyle(document.documentElement);
    out["--input-height"] = root.getPropertyValue("--input-height").trim();
    out["--border-radius"] = root.getPropertyValue("--border-radius").trim();
    return out;
  }, Object.keys(COLOURS));
  assert.deepEqual(resolved, { ...COLOURS, "--input-height": "48px", "--border-radius": "10px" });
  const look = await page.evaluate(async () => {
    const pick = (el, keys) => {
      const s = getComputedStyle(el);
      return Object.fromEntries(keys.map((k) => [k, s[k]]));
    };
    const root = getComputedStyle(document.documentElement);
    const add = (html) => {
      const holder = document.createElement("div");
      holder.innerHTML = html;
      document.body.append(holder);
      return holder;
    };
    const dialog = add(
      '<div class="modal-backdrop"><div class="modal-dialog" tabindex="-1"><div class="modal-header"><h2>T</h2>' +
        '<button class="modal-close">Close</button></div><div class="modal-body"><div class="form-group"><label>L</label>' +
        '<input type="text"><select><option>a</option></select></div></div><div class="modal-footer">' +
        '<div class="modal-footer-row"><button class="modal-done-btn">Done</button></div></div></div></div>',
    );
    const q = (sel) => dialog.querySelector(sel);
    const out = {
      root: { colorScheme: root.colorScheme, accentColor: root.accentColor, fontSmoothing: root.webkitFontSmoothing },
      body: pick(document.body, ["backgroundColor", "fontFamily"]),
      appBar: pick(document.querySelector(".app-bar"), ["backgroundColor", "paddingTop", "paddingLeft", "columnGap", "borderBottomColor"]),
      logo: pick(document.querySelector(".app-bar .logo"), ["width", "height"]),
      title: pick(document.querySelector(".app-bar h1"), ["fontFamily", "fontWeight", "fontSize"]),
      tagline: pick(document.querySelector(".tagline"), ["fontSize", "color", "whiteSpace", "textOverflow", "display"]),
      backdrop: pick(q(".modal-backdrop") ?? dialog.firstChild, ["position", "zIndex", "backgroundColor", "paddingTop"]),
      box: pick(q(".modal-dialog"), ["maxWidth", "backgroundColor", "borderTopLeftRadius", "boxShadow", "overflowY"]),
      heading: pick(q(".modal-header h2"), ["fontFamily", "fontSize", "fontWeight"]),
      done: pick(q(".modal-done-btn"), ["backgroundColor", "borderTopLeftRadius", "fontWeight", "marginLeft"]),
      field: pick(q("input"), ["height", "backgroundColor", "borderTopLeftRadius", "paddingLeft", "fontSize"]),
      label: pick(q(".form-group label"), ["fontSize", "fontWeight", "textTransform", "color"]),
    };
    q("input").focus();
    // The field's end state, whatever the time its transition takes on a busy machine.
    for (const animation of q("input").getAnimations()) animation.finish();
    out.focusedField = pick(q("input"), ["borderTopColor", "boxShadow"]);
    dialog.remove();
    return out;
  });
  assert.deepEqual(look.root, { colorScheme: "dark", accentColor: "rgb(124, 92, 255)", fontSmoothing: "antialiased" });
  assert.equal(look.body.backgroundColor, "rgb(11, 11, 12)");
  assert.match(look.body.fontFamily, /^"Inter Variable", system-ui/);
  assert.deepEqual(look.appBar, {
    backgroundColor: "rgb(17, 17, 19)",
    paddingTop: "10px",
    paddingLeft: "16px",
    columnGap: "10px",
    borderBottomColor: "rgba(255, 255, 255, 0.07)",
  });
  assert.deepEqual(look.logo, { width: "30px", height: "30px" });
  assert.deepEqual(look.title, { fontFamily: '"Inter Tight Variable", "Inter Variable", system-ui, sans-serif', fontWeight: "600", fontSize: "16.8px" });
  assert.deepEqual(look.tagline, { fontSize: "12px", color: "rgb(133, 131, 125)", whiteSpace: "nowrap", textOverflow: "ellipsis", display: "block" });
  assert.deepEqual(look.backdrop, { position: "fixed", zIndex: "1000", backgroundColor: "rgba(0, 0, 0, 0.55)", paddingTop: "16px" });
  assert.equal(look.box.backgroundColor, "rgb(17, 17, 19)");
  assert.equal(look.box.borderTopLeftRadius, "14px");
  assert.equal(look.box.boxShadow, "rgba(0, 0, 0, 0.45) 0px 16px 48px 0px");
  assert.equal(look.box.overflowY, "auto");
  assert.deepEqual(look.heading, { fontFamily: '"Inter Tight Variable", "Inter Variable", system-ui, sans-serif', fontSize: "18.4px", fontWeight: "600" });
  assert.deepEqual(look.done, { backgroundColor: "rgba(255, 255, 255, 0.1)", borderTopLeftRadius: "8px", fontWeight: "600", marginLeft: look.done.marginLeft });
  assert.deepEqual(look.field, { height: "48px", backgroundColor: "rgb(23, 23, 26)", borderTopLeftRadius: "10px", paddingLeft: "14px", fontSize: "13.6px" });
  assert.deepEqual(look.label, { fontSize: "11.2px", fontWeight: "600", textTransform: "uppercase", color: "rgb(133, 131, 125)" });
  assert.deepEqual(look.focusedField, { borderTopColor: "rgb(124, 92, 255)", boxShadow: "rgba(124, 92, 255, 0.14) 0px 0px 0px 3px" });

  // The keyboard focus ring of a button.
  await page.evaluate(() => {
    const b = document.createElement("button");
    b.id = "probe";
    b.textContent = "probe";
    document.body.append(b);
  });
  await page.keyboard.press("Tab");
  await page.focus("#probe");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Tab");
  const ring = await page.evaluate(() => {
    const s = getComputedStyle(document.activeElement);
    return [document.activeElement.id, s.outlineStyle, s.outlineWidth, s.outlineColor, s.outlineOffset];
  });
  assert.deepEqual(ring, ["probe", "solid", "2px", "rgb(169, 150, 255)", "2px"]);
  await page.close();
});

test("the toast sits over a dialog's backdrop and its dismissal leaves the dialog alone", { skip }, async () => {
  const { page, fake } = await open();
  // The page can still be on its way to its start-at-login read when it has loaded: a fault set
  // before that read would meet it, not the read of the reloaded page.
  await waitFor(() => fake.count("plugin:autostart|is_enabled") === 1);
  fake.fail("plugin:autostart|is_enabled", "Failed to read the autostart entry: Is a directory (os error 21)");
  await page.reload();
  const toast = page.locator(".toast.error");
  await toast.waitFor();
  assert.equal(await toast.locator(".toast-message").textContent(), "Failed to read the autostart entry: Is a directory (os error 21)");
  const look = await toast.evaluate((el) => {
    const s = getComputedStyle(el);
    return { position: s.position, zIndex: s.zIndex, radius: s.borderTopLeftRadius, border: s.borderTopColor, shadow: s.boxShadow, bg: s.backgroundColor };
  });
  assert.deepEqual(look, {
    position: "fixed",
    zIndex: "1100",
    radius: "10px",
    border: "rgba(248, 113, 113, 0.4)",
    shadow: "rgba(0, 0, 0, 0.4) 0px 8px 32px 0px",
    bg: "rgb(17, 17, 19)",
  });
  // A backdrop as every dialog has; a click that reached it would close that dialog.
  await page.evaluate(() => {
    const backdrop = document.createElement("div");
    backdrop.className = "modal-backdrop";
    backdrop.addEventListener("click", () => (window.__backdropClicks = (window.__backdropClicks ?? 0) + 1));
    document.body.append(backdrop);
  });
  await page.waitForTimeout(400);
  await screenshot(page, "toast-over-dialog-960x640.png");
  const close = await page.locator(".toast-close").boundingBox();
  await page.mouse.click(close.x + close.width / 2, close.y + close.height / 2);
  await toast.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => window.__backdropClicks ?? 0), 0);
  await page.close();
});

test("screenshots at the window's size and at its smallest", { skip }, async () => {
  for (const [width, height] of [
    [960, 640],
    [420, 420],
  ]) {
    const { page } = await open({}, { viewport: { width, height } });
    await page.locator(".app-bar").waitFor();
    await page.waitForFunction(() => document.fonts.status === "loaded");
    const tagline = await page.locator(".tagline").evaluate((el) => getComputedStyle(el).display);
    assert.equal(tagline, width <= 560 ? "none" : "block");
    const bar = await page.locator(".app-bar").boundingBox();
    assert.equal(bar.width, width);
    await screenshot(page, `page-${width}x${height}.png`);
    await page.close();
  }
});

test("a session leaves no browser storage and no cookies", { skip }, async () => {
  const { page, fake } = await open();
  await waitFor(() => fake.count("save_settings") >= 1);
  await page.waitForTimeout(1200);
  const kept = await page.evaluate(async () => ({
    local: localStorage.length,
    session: sessionStorage.length,
    cookie: document.cookie,
    databases: (await indexedDB.databases()).length,
    caches: (await caches.keys()).length,
  }));
  assert.deepEqual(kept, { local: 0, session: 0, cookie: "", databases: 0, caches: 0 });
  assert.deepEqual(await browser.context.cookies(), []);
  await page.close();
});
