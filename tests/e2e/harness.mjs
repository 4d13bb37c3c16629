// Shared set-up of the browser tests: the built page served with the shell's content security
// policy, headless Chromium, and a bridge whose calls reach a back end of the test's choice.
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { after, before } from "node:test";
import { join, extname, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const repoDir = join(here, "..", "..");
export const uiDir = join(repoDir, "ui");
const require = createRequire(join(uiDir, "package.json"));
const { chromium } = require("playwright-core");

// Imports a package of the page's as an `import` in ui/ would: the entry its "exports" name for
// ES modules. `require.resolve` is no stand-in: on Node 18 it names the CommonJS entry (Node
// 20.19+ takes the "module-sync" one), and an import of Vite's CommonJS entry has no `build`.
export async function importFromUi(name) {
  const dir = join(uiDir, "node_modules", name);
  const pkg = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
  let entry = pkg.exports?.["."] ?? pkg.exports;
  // Conditions in the order the package lists them, as Node matches them.
  while (entry && typeof entry === "object") {
    const key = Object.keys(entry).find((k) => ["node", "import", "default"].includes(k));
    entry = key && entry[key];
  }
  if (typeof entry !== "string") entry = pkg.exports ? undefined : pkg.main ?? "index.js";
  if (!entry) throw new Error(`${name} names no ES module entry`);
  return import(pathToFileURL(join(dir, entry)).href);
}

export const CHROMIUM = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";
export const skip = !existsSync(CHROMIUM) && `${CHROMIUM} is not installed`;
// Screenshots are kept for people to look at; they are not committed.
export const artefactDir = process.env.VENDARO_ARTEFACT_DIR ?? join(repoDir, "build", "test-artefacts", "page");

const BASE_CSP =
  "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:; " +
  "style-src 'self' 'unsafe-inline'; script-src 'self'";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" };

// What the page itself writes to the console on a failed poll or read; any other error fails.
export const PAGE_CONSOLE_LINES = [
  "Failed to get stream status:",
  "Failed to refresh input devices:",
  "Failed to refresh output devices:",
  "Failed to get network devices:",
  "Failed to get platform info:",
  "Failed to set sender volume:",
  "Failed to set receiver volume:",
];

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

export async function startBrowser() {
  const work = mkdtempSync(join(tmpdir(), "vendaro-e2e-"));
  const dist = process.env.VENDARO_UI_DIST ?? join(work, "dist");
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
  const server = serve(files, scriptHashes);
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const context = await chromium.launchPersistentContext(join(work, "profile"), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 960, height: 640 },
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
  return {
    origin,
    context,
    async close() {
      await context.close();
      server.close();
      rmSync(work, { recursive: true, force: true });
    },
  };
}

// The fake back end, compiled from the page's own TypeScript.
export async function loadFake() {
  const esbuild = require("esbuild");
  const out = join(mkdtempSync(join(tmpdir(), "vendaro-fake-")), "fake.mjs");
  esbuild.buildSync({
    entryPoints: [join(uiDir, "src", "testing", "fakeBackend.ts")],
    bundle: true,
    format: "esm",
    platform: "node",
    outfile: out,
    logLevel: "warning",
  });
  return import(pathToFileURL(out).href);
}

// A page whose bridge calls `invoke(command, args)` in this process.
export async function openPage(browser, invoke, { viewport } = {}) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const problems = [];
  const pageLines = [];
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const text = m.text();
    if (PAGE_CONSOLE_LINES.some((line) => text.startsWith(line + " "))) pageLines.push(text);
    else problems.push(text);
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  // How many answers the page had received when it sent each call, in call order.
  const answersBefore = [];
  await page.exposeFunction("__testInvoke", async (command, args, answered) => {
    answersBefore.push(answered);
    try {
      return { ok: true, value: (await invoke(command, args)) ?? null };
    } catch (error) {
      return { ok: false, value: String(error) };
    }
  });
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__cspViolations.push(e.violatedDirective));
    let answered = 0;
    window.__VENDARO_BRIDGE__ = Object.freeze({
      invoke: (command, args) =>
        window.__testInvoke(command, args ?? {}, answered).then((r) => {
          answered += 1;
          if (r.ok) return r.value;
          throw r.value;
        }),
    });
  });
  await page.goto(browser.origin + "/");
  return { page, problems, pageLines, answersBefore };
}

// A page on a running host, whose `invoke` answers `{ ok, value }`; `calls` lists the commands in
// order. The headless host has no start-at-login plug-in, so that read is answered here as the
// shell answers it without an entry.
export async function openOnHost(browser, host, options) {
  const calls = [];
  const opened = await openPage(
    browser,
    async (command, args) => {
      calls.push(command);
      if (command === "plugin:autostart|is_enabled") return false;
      const answer = await host.invoke(command, args);
      if (!answer.ok) throw answer.value;
      return answer.value;
    },
    options,
  );
  return { ...opened, calls };
}

export async function screenshot(page, name) {
  mkdirSync(artefactDir, { recursive: true });
  await page.screenshot({ path: join(artefactDir, name) });
}

// Starts the browser and loads the fake back end before a file's tests and closes the browser
// after them; `ready` receives both. `dist` builds another page to serve instead of the page.
export function useBrowser(ready, { dist } = {}) {
  let browser;
  before(async () => {
    if (skip) return;
    if (dist) process.env.VENDARO_UI_DIST = await dist();
    browser = await startBrowser();
    ready(browser, await loadFake());
  });
  after(async () => {
    await browser?.close();
  });
}

// Polls `check` (which may be async) until it holds, for at most `ms`.
export async function waitFor(check, ms = 10000, what = "a condition") {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}
