// The page in headless Chromium, served with the shell's content security policy, with the
// command bridge played by the test. Run: (cd ui && npm run e2e)
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, extname, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = join(here, "..", "..", "ui");
const require = createRequire(join(uiDir, "package.json"));
const { chromium } = require("playwright-core");

const CHROMIUM = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";
const BASE_CSP =
  "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:; " +
  "style-src 'self' 'unsafe-inline'; script-src 'self'";
const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
};
const PLATFORM_INFO = {
  platform: "linux",
  is_desktop: true,
  supports_virtual_mic: false,
  supports_playback_capture: false,
  needs_runtime_permissions: false,
  input_host: true,
  input_capture: true,
  input_receive: true,
};

let work, dist, server, origin, context;
const skip = !existsSync(CHROMIUM) && `${CHROMIUM} is not installed`;

function listFiles(dir, prefix = "") {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? listFiles(full, `${prefix}/${name}`) : [`${prefix}/${name}`];
  });
}

// The same lookup and headers as the shell's URI scheme.
function serve(files, scriptHashes) {
  return createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (path.endsWith("/")) path = path.slice(0, -1);
    const rel = path === "" ? "index.html" : path.replace(/^\//, "");
    const key = [`/${rel}`, `/${rel}.html`, `/${rel}/index.html`, "/index.html"].find((k) => files.has(k));
    const type = TYPES[extname(key)] ?? "application/octet-stream";
    const headers = { "Content-Type": type };
    if (type === "text/html") headers["Content-Security-Policy"] = BASE_CSP + " " + scriptHashes.join(" ");
    res.writeHead(200, headers);
    res.end(files.get(key));
  });
}

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), "vendaro-e2e-"));
  dist = process.env.VENDARO_UI_DIST ?? join(work, "dist");
  if (!process.env.VENDARO_UI_DIST) {
    execFileSync("npm", ["run", "build", "--silent", "--", "--outDir", dist, "--emptyOutDir", "--logLevel", "warn"], {
      cwd: uiDir,
      stdio: "inherit",
    });
  }
  const files = new Map(listFiles(dist).map((k) => [k, readFileSync(join(dist, k))]));
  const scriptHashes = [...files]
    .filter(([k]) => k.endsWith(".js"))
    .map(([, bytes]) => `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`);
  server = serve(files, scriptHashes);
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  origin = `http://127.0.0.1:${server.address().port}`;
  context = await chromium.launchPersistentContext(join(work, "profile"), {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
});

after(async () => {
  await context?.close();
  server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// A page whose bridge is answered by `answer(command, args)`; records every call.
async function openPage(answer) {
  const page = await context.newPage();
  const calls = [];
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to")) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.exposeFunction("__testInvoke", async (command, args) => {
    calls.push(command);
    try {
      return { ok: true, value: await answer(command, args) };
    } catch (error) {
      return { ok: false, value: String(error) };
    }
  });
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__cspViolations.push(e.violatedDirective));
    window.__VENDARO_BRIDGE__ = Object.freeze({
      invoke: (command, args) =>
        window.__testInvoke(command, args).then((r) => {
          if (r.ok) return r.value;
          throw r.value;
        }),
    });
  });
  await page.goto(origin + "/");
  return { page, calls, problems };
}

function backend({ enableFails = false } = {}) {
  const state = { startOnBoot: false };
  return {
    state,
    answer: async (command) => {
      switch (command) {
        case "get_platform_info":
          return PLATFORM_INFO;
        case "get_settings":
          return { senders: [], receivers: [], canvas_layout: {} };
        case "plugin:autostart|is_enabled":
          return state.startOnBoot;
        case "plugin:autostart|enable":
          if (enableFails) throw "Failed to write the autostart entry: Permission denied (os error 13)";
          state.startOnBoot = true;
          return null;
        case "plugin:autostart|disable":
          state.startOnBoot = false;
          return null;
        default:
          throw `Command ${command} not found`;
      }
    },
  };
}

test("shows the product name and the platform answer from the bridge", { skip }, async () => {
  const { page, calls, problems } = await openPage(backend().answer);
  await page.locator(".value-platform", { hasText: "linux" }).waitFor();
  assert.equal(await page.title(), "Vendaro");
  assert.equal(await page.locator(".app-bar h1").textContent(), "Vendaro");
  assert.equal(await page.locator(".tagline").textContent(), "Share audio, keyboard and mouse between devices");
  assert.deepEqual(calls.slice(0, 2), ["get_platform_info", "get_settings"]);
  assert.equal(calls.filter((c) => c === "get_platform_info").length, 1);
  await page.waitForFunction(() => document.fonts.status === "loaded");
  assert.ok(await page.evaluate(() => [...document.fonts].some((f) => f.family.includes("Inter") && f.status === "loaded")));
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the start-at-login box switches the plug-in and shows what it reports", { skip }, async () => {
  const b = backend();
  const { page, calls } = await openPage(b.answer);
  const box = page.locator("input[name=start-on-boot]");
  await page.waitForFunction(() => !document.querySelector("input[name=start-on-boot]").disabled);
  assert.equal(await box.isChecked(), false);
  await box.click();
  await page.waitForFunction(() => document.querySelector("input[name=start-on-boot]").checked);
  assert.equal(b.state.startOnBoot, true);
  await box.click();
  await page.waitForFunction(() => !document.querySelector("input[name=start-on-boot]").checked);
  assert.equal(b.state.startOnBoot, false);
  const switched = calls.filter((c) => c.startsWith("plugin:autostart"));
  assert.deepEqual(switched, [
    "plugin:autostart|is_enabled",
    "plugin:autostart|enable",
    "plugin:autostart|is_enabled",
    "plugin:autostart|disable",
    "plugin:autostart|is_enabled",
  ]);
  await page.close();
});

test("a failed switch shows its text and the state read back", { skip }, async () => {
  const { page } = await openPage(backend({ enableFails: true }).answer);
  await page.waitForFunction(() => !document.querySelector("input[name=start-on-boot]").disabled);
  await page.locator("input[name=start-on-boot]").click();
  const toast = page.locator(".error-toast");
  await toast.waitFor();
  assert.match(await toast.textContent(), /Failed to write the autostart entry: Permission denied/);
  assert.equal(await page.locator("input[name=start-on-boot]").isChecked(), false);
  await page.locator(".error-toast button").click();
  await toast.waitFor({ state: "detached" });
  await page.close();
});

test("a failing settings read shows its text and leaves start at login off", { skip }, async () => {
  const b = backend();
  const { page } = await openPage(async (command, args) => {
    if (command === "get_settings") throw "Failed to read settings: Is a directory (os error 21)";
    return b.answer(command, args);
  });
  await page.locator(".error-toast", { hasText: "Failed to read settings" }).waitFor();
  assert.equal(await page.locator("input[name=start-on-boot]").isChecked(), false);
  await page.close();
});
