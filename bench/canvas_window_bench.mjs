// The canvas figures of canvas_bench.mjs in the real window: the shell (GTK window, WebKitGTK,
// the real bridge) under Xvfb at 1280x800, its commands answered by the page's fake back end
// holding the same scene (tests/e2e/fake_relay.mjs), the pan made by the X pointer through
// xdotool. Also the cost of the window at rest with 1 and with 16 streaming edges: the CPU time
// of the web process, the window's own process and the X server, as medians of three 10 s
// windows beside the machine's load, what the window drew (X damage reports, through a small
// X client built here with cc when the X damage headers are there) and the page's React renders.
// Prints figures only. Needs a build (the shell host lives in the integration tests' binary),
// Xvfb, xdotool and root for the network namespace the window runs in.
//   node bench/canvas_window_bench.mjs [build dir] [--beside other build dir]
// With --beside, only the cost at rest, of this build's window and of the other build's at the
// same time, each on its own display, and the ratio of the two: the speed of a shared machine can
// drift by half within minutes, which moves figures taken one after the other but not a ratio.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { benchScene, hearing, oneStreamScene } from "../tests/e2e/canvas_scenes.mjs";
import { serveFake } from "../tests/e2e/fake_relay.mjs";
import { loadFake, repoDir } from "../tests/e2e/harness.mjs";
import { RENDERED_SINCE, RENDERS_SINCE, START_FRAMES, STOP_FRAMES, frameLine, median, panPoint } from "./canvas_measure.mjs";

const args = process.argv.slice(2);
const besideAt = args.indexOf("--beside");
const beside = besideAt >= 0 ? args.splice(besideAt, 2)[1] : null;
const build = args[0] ?? join(repoDir, "build");
const testsOf = (dir) => join(dir, "tests", "vendaro_integration_tests");
for (const [what, there] of [
  ...[build, ...(beside ? [beside] : [])].map((dir) => [testsOf(dir), existsSync(testsOf(dir))]),
  ["Xvfb", spawnSync("sh", ["-c", "command -v Xvfb"]).status === 0],
  ["xdotool", spawnSync("sh", ["-c", "command -v xdotool"]).status === 0],
]) {
  if (!there) {
    console.log(`${what} is missing`);
    process.exit(0);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const work = mkdtempSync(join(tmpdir(), "vendaro-window-bench-"));
const children = [];
const cleanUp = () => {
  for (const child of children.reverse()) child.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
};

// A display, its number from Xvfb itself.
async function startScreen() {
  const server = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  children.push(server);
  const name = await new Promise((ok) => server.stdout.once("data", (d) => ok(`:${String(d).trim()}`)));
  const tool = (...words) => spawnSync("xdotool", words, { env: { ...process.env, DISPLAY: name }, encoding: "utf8" });
  return { xvfb: server, display: name, xdotool: tool };
}
const screen = await startScreen();
const { xvfb, display } = screen;

// The counter of what the window draws, when it can be built.
const damageCounter = join(work, "x_damage_count");
const damageSource = join(dirname(fileURLToPath(import.meta.url)), "helpers", "x_damage_count.c");
const canCountDamage =
  spawnSync("cc", ["-O2", "-o", damageCounter, damageSource, "-lX11", "-lXdamage"], { stdio: "ignore" }).status === 0;

const fake$ = await loadFake();

// The fields of /proc/PID/stat after the command's name (the state first), or none when gone.
function statFields(pid) {
  try {
    return readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  } catch {
    return null;
  }
}
// CPU time of a process in clock ticks (user and system).
function ticks(pid) {
  const fields = statFields(pid);
  return fields ? Number(fields[11]) + Number(fields[12]) : NaN;
}
const parentOf = (pid) => Number(statFields(pid)?.[1] ?? 0);
// Busy and total ticks of the whole machine.
function machineTicks() {
  const [, ...fields] = readFileSync("/proc/stat", "utf8").split("\n")[0].trim().split(/\s+/).map(Number);
  const total = fields.reduce((a, b) => a + b, 0);
  return { busy: total - fields[3] - fields[4], total };
}
// Share of one core that each process used while `during` ran, in per cent, with the share of
// the whole machine that was busy and the load average after it.
async function cpuShares(pids, during) {
  const before = pids.map(ticks);
  const machine = machineTicks();
  const began = process.hrtime.bigint();
  await during();
  const seconds = Number(process.hrtime.bigint() - began) / 1e9;
  const hz = 100;
  const now = machineTicks();
  return {
    shares: pids.map((pid, i) => ((ticks(pid) - before[i]) / hz / seconds) * 100),
    busy: ((now.busy - machine.busy) / (now.total - machine.total)) * 100,
    load: Number(readFileSync("/proc/loadavg", "utf8").split(" ")[0]),
  };
}

// One window of the shell host of `dir` on the fake back end holding `scene`, at 1280x800 on
// `on`, fitted once `edges` active edges are drawn.
let windows = 0;
async function openWindow(scene, edges, dir = build, on = screen) {
  const n = ++windows;
  const { xdotool } = on;
  // A runtime directory of its own: two windows at once are two instances.
  const runtime = join(work, `run-${n}`);
  mkdirSync(runtime, { mode: 0o700 });
  const fake = new fake$.FakeBackend(scene.options);
  const relayPath = join(work, `fake-${n}.sock`);
  const relay = await serveFake(relayPath, hearing(fake, scene.inbound));
  const hookPath = join(work, `hook-${n}.sock`);
  const home = join(work, `home-${n}`);
  const env = { ...process.env, NO_AT_BRIDGE: "1", DISPLAY: on.display, VENDARO_SHELL_HOST: "1", VENDARO_SHELL_TEST_SOCKET: hookPath,
    VENDARO_SHELL_HOST_RELAY: relayPath, VENDARO_SHELL_HOST_LOG: join(work, `host-${n}.log`), HOME: home,
    XDG_RUNTIME_DIR: runtime, XDG_CONFIG_HOME: join(home, "config"), XDG_DATA_HOME: join(home, "data"), XDG_CACHE_HOME: join(home, "cache") };
  const host = spawn("unshare", ["-n", "sh", "-c", 'ip link set lo up; exec "$0" "$@"', testsOf(dir), "--gtest_also_run_disabled_tests",
    "--gtest_filter=ShellHost.DISABLED_Run"], { env, stdio: "ignore" });
  children.push(host);

  // One line to the shell's test hook, one line back.
  const hook = (line) =>
    new Promise((ok) => {
      const socket = connect(hookPath);
      let reply = "";
      socket.setEncoding("utf8");
      socket.on("connect", () => socket.write(line + "\n"));
      socket.on("data", (d) => {
        reply += d;
        if (reply.includes("\n")) {
          socket.destroy();
          ok(reply.slice(0, reply.indexOf("\n")));
        }
      });
      socket.on("error", () => ok("err no hook"));
    });
  const run = async (body) => {
    const reply = await hook(`eval ${body.replace(/\n/g, " ")}`);
    if (!reply.startsWith("ok ")) throw new Error(reply);
    // An element not there yet answers undefined, which is no JSON.
    const value = reply.slice(3);
    return value === "undefined" ? undefined : JSON.parse(value);
  };
  // The window's web process: a WebKitWebProcess below the shell host.
  const webProcess = () => {
    for (const entry of readdirSync("/proc")) {
      if (!/^\d+$/.test(entry)) continue;
      let name = "";
      try {
        name = readFileSync(`/proc/${entry}/comm`, "utf8");
      } catch {
        continue;
      }
      if (!name.startsWith("WebKitWebProces")) continue;
      for (let pid = Number(entry); pid > 1; pid = parentOf(pid)) if (pid === host.pid) return Number(entry);
    }
    return null;
  };

  await until(async () => (await hook("loaded")) === "true", "the page");
  xdotool("search", "--name", "^Vendaro$", "windowsize", "%@", "1280", "800");
  await until(async () => (await run("return innerWidth")) === 1280, "the window size");
  const windowId = xdotool("search", "--onlyvisible", "--name", "^Vendaro$").stdout.trim().split("\n")[0];
  await until(async () => (await run("return document.querySelectorAll('.stream-edge.state-active:not(.kind-own)').length")) >= edges, "the edges");
  await run("document.querySelector('.react-flow__controls-fitview').click(); return true");
  await sleep(1500);
  const close = async () => {
    host.kill("SIGTERM");
    await new Promise((ok) => (host.exitCode !== null ? ok() : host.once("exit", ok)));
    relay.close();
  };
  const log = () => {
    const path = join(work, `host-${n}.log`);
    return existsSync(path) ? readFileSync(path, "utf8").trim() : "";
  };
  return { fake, host, hook, run, web: webProcess(), windowId, close, log };
}

async function until(check, what, ms = 60000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const shares = (s) => `web process ${s[0].toFixed(1)} %, window process ${s[1].toFixed(1)} %, X server ${s[2].toFixed(1)} %`;

// The window at rest: three 10 s windows of CPU time, then 5 s of what it drew and of the
// page's React renders.
async function atRest(win, what) {
  const pids = [win.web, win.host.pid, xvfb.pid];
  const runs = [];
  for (let i = 0; i < 3; i += 1) runs.push(await cpuShares(pids, () => sleep(10000)));
  const med = (pick) => median(runs.map(pick));
  const each = (pick) => runs.map((r) => pick(r).toFixed(1)).join(", ");
  const lines = [
    `at rest, ${what} (median of 3 x 10 s): ${win.web === null ? "web process not found; " : ""}` +
      `${shares([0, 1, 2].map((i) => med((r) => r.shares[i])))}; web + window ${med((r) => r.shares[0] + r.shares[1]).toFixed(1)} % ` +
      `(each: ${each((r) => r.shares[0] + r.shares[1])}); machine ${med((r) => r.busy).toFixed(0)} % busy, load ${each((r) => r.load)}`,
  ];
  await win.run(RENDERS_SINCE);
  let drawn = null;
  if (canCountDamage) {
    const counted = spawnSync(damageCounter, [win.windowId, "5"], { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
    const [rects, bursts, pixels, bounding] = counted.stdout.trim().split(" ").map(Number);
    if (counted.status === 0 && bursts >= 0) drawn = { rects, bursts, pixels, bounding };
  } else {
    await sleep(5000);
  }
  const renders = await win.run(RENDERS_SINCE);
  if (drawn) {
    const perSecond = (v) => v / 5;
    const perBurst = (v) => (drawn.bursts ? v / drawn.bursts : 0);
    lines.push(
      `drawn at rest, ${what} (5 s): ${perSecond(drawn.bursts).toFixed(1)} repaints/s, ${perBurst(drawn.rects).toFixed(1)} rectangles ` +
        `and ${(perBurst(drawn.pixels) / 1000).toFixed(1)} kpx each (bounding box ${(perBurst(drawn.bounding) / 1000).toFixed(1)} kpx), ` +
        `${(perSecond(drawn.pixels) / 1e6).toFixed(2)} Mpx/s`,
    );
  } else {
    lines.push(`drawn at rest, ${what}: not counted (no cc or X damage headers)`);
  }
  lines.push(`React renders at rest, ${what} (5 s): ${renders.total} ${JSON.stringify(renders.byName)}`);
  return lines;
}

// The two builds' windows at rest at the same time, for 1 and for 16 streaming edges: the web
// and window processes of each over the same three 10 s windows, and their ratio.
async function sideBySide() {
  const scenes = [
    ["1 streaming edge", () => oneStreamScene(fake$), 1, null],
    ["16 streaming edges", () => benchScene(fake$), 16, "64 devices online"],
  ];
  for (const [what, scene, edges, online] of scenes) {
    const wins = [];
    for (const dir of [build, beside]) {
      const win = await openWindow(scene(), edges, dir, await startScreen());
      if (online) await until(async () => (await win.run("return document.querySelector('.canvas-network')?.textContent")) === online, "the devices");
      wins.push(win);
    }
    await sleep(1500);
    const runs = [];
    for (let i = 0; i < 3; i += 1) runs.push(await cpuShares(wins.flatMap((w) => [w.web, w.host.pid]), () => sleep(10000)));
    const cost = (k) => runs.map((r) => r.shares[2 * k] + r.shares[2 * k + 1]);
    const figures = (k) => `${median(cost(k)).toFixed(1)} % (each: ${cost(k).map((v) => v.toFixed(1)).join(", ")})`;
    const ratios = runs.map((_, i) => cost(0)[i] / cost(1)[i]);
    console.log(
      `at rest side by side, ${what} (web + window, median of 3 x 10 s): ${build} ${figures(0)}; ${beside} ${figures(1)}; ` +
        `ratio ${median(ratios).toFixed(2)} (each: ${ratios.map((v) => v.toFixed(2)).join(", ")}); load ${runs.map((r) => r.load).join(", ")}`,
    );
    for (const win of wins) await win.close();
  }
}

const frameFigures = async (win, during) => {
  await win.run(START_FRAMES);
  await during();
  return frameLine(await win.run(STOP_FRAMES));
};

if (beside) {
  try {
    await sideBySide();
  } finally {
    cleanUp();
  }
  process.exit(0);
}

const report = [];
try {
  // The sending machine of two, one edge streaming.
  const one = await openWindow(oneStreamScene(fake$), 1);
  report.push(...(await atRest(one, "1 streaming edge")));
  if (one.log().includes("error")) report.push(`host log: ${one.log()}`);
  await one.close();

  const { options, inbound } = benchScene(fake$);
  const win = await openWindow({ options, inbound }, 16);
  const { fake, run } = win;
  await until(async () => (await run("return document.querySelector('.canvas-network')?.textContent")) === "64 devices online", "the devices");
  const nodes = await run("return document.querySelectorAll('.canvas-node').length");
  const activeEdges = await run("return document.querySelectorAll('.stream-edge.state-active:not(.kind-own)').length");

  await run(RENDERED_SINCE);
  await sleep(2200);
  const quiet = await run(RENDERED_SINCE);
  fake.networkDevices = fake.networkDevices.map((d, i) => (i === 40 ? { ...d, receivers: [...d.receivers.slice(0, 1)] } : d));
  await sleep(2200);
  const changed = await run(RENDERED_SINCE);

  const idle = await frameFigures(win, () => sleep(3000));
  const rest = await atRest(win, `${activeEdges} streaming edges`);
  const processes = [win.web, win.host.pid, xvfb.pid];
  const pane = await run("const r = document.querySelector('.react-flow__pane').getBoundingClientRect(); return [r.right - 40, r.top + 40]");
  const start = { x: Math.round(pane[0]), y: Math.round(pane[1]) };
  // One xdotool run for the whole pan: ~3 s of moves 12 ms apart.
  const moves = ["mousemove", String(start.x), String(start.y), "mousedown", "1"];
  for (let step = 1; step <= 250; step += 1) {
    const at = panPoint(start, step);
    moves.push("sleep", "0.012", "mousemove", String(at.x), String(at.y));
  }
  moves.push("mouseup", "1");
  let panMs = 0;
  const panCpu = [];
  const panOnce = () =>
    frameFigures(win, async () => {
      const began = Date.now();
      panCpu.push(
        (await cpuShares(processes, () => new Promise((ok) => spawn("xdotool", moves, { env: { ...process.env, DISPLAY: display } }).on("exit", ok))))
          .shares,
      );
      panMs = Date.now() - began;
    });
  const pan = await panOnce();
  const moved = await run("return document.querySelector('.react-flow__viewport').style.transform");
  // The path does not end where it began, so each further pan starts from the fitted view again:
  // a pan over a view that drifted off the nodes redraws less and would look faster.
  const again = [];
  for (let i = 0; i < 2; i += 1) {
    await run("document.querySelector('.react-flow__controls-fitview').click(); return true");
    await sleep(1000);
    again.push(await panOnce());
  }

  console.log(`canvas: ${nodes} nodes, ${activeEdges} active stream edges, 1280x800, real window (WebKitGTK under Xvfb)`);
  console.log(`idle 3 s: ${idle}`);
  report.push(...rest);
  report.forEach((line) => console.log(line));
  console.log(`pan (${(panMs / 1000).toFixed(1)} s of X pointer moves): ${pan}`);
  again.forEach((line, i) => console.log(`pan ${i + 2}, from the fitted view again: ${line}`));
  panCpu.forEach((s, i) => console.log(`CPU during pan ${i + 1}: ${shares(s)}`));
  console.log(`node renders on unchanged polls: ${quiet.length} nodes`);
  console.log(`node renders after one device changed: ${JSON.stringify(changed)}`);
  console.log(`viewport after the pan: ${moved}`);
  if (win.log().includes("error")) console.log(`host log: ${win.log()}`);
} catch (error) {
  report.forEach((line) => console.log(line));
  throw error;
} finally {
  cleanUp();
}
