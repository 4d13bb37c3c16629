// The canvas figures of canvas_bench.mjs in the real window: the shell (GTK window, WebKitGTK,
// the real bridge) under Xvfb at 1280x800, its commands answered by the page's fake back end
// holding the same scene (tests/e2e/fake_relay.mjs), the pan made by the X pointer through
// xdotool. Prints figures only. Needs a build (the shell host lives in the integration tests'
// binary), Xvfb, xdotool and root for the network namespace the window runs in.
//   node bench/canvas_window_bench.mjs [build dir]
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { benchScene, hearing } from "../tests/e2e/canvas_scenes.mjs";
import { serveFake } from "../tests/e2e/fake_relay.mjs";
import { loadFake, repoDir } from "../tests/e2e/harness.mjs";
import { RENDERED_SINCE, START_FRAMES, STOP_FRAMES, frameLine, panPoint } from "./canvas_measure.mjs";

const build = process.argv[2] ?? join(repoDir, "build");
const tests = join(build, "tests", "vendaro_integration_tests");
for (const [what, there] of [
  [tests, existsSync(tests)],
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

// The display, its number from Xvfb itself.
const xvfb = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"], {
  stdio: ["ignore", "pipe", "ignore"],
});
children.push(xvfb);
const display = await new Promise((ok) => xvfb.stdout.once("data", (d) => ok(`:${String(d).trim()}`)));

const fake$ = await loadFake();
const { options, inbound } = benchScene(fake$);
const fake = new fake$.FakeBackend(options);
const relay = await serveFake(join(work, "fake.sock"), hearing(fake, inbound));

const hookPath = join(work, "hook.sock");
const env = { ...process.env, NO_AT_BRIDGE: "1", DISPLAY: display, VENDARO_SHELL_HOST: "1", VENDARO_SHELL_TEST_SOCKET: hookPath,
  VENDARO_SHELL_HOST_RELAY: join(work, "fake.sock"), VENDARO_SHELL_HOST_LOG: join(work, "host.log"), HOME: work,
  XDG_RUNTIME_DIR: work, XDG_CONFIG_HOME: join(work, "config"), XDG_DATA_HOME: join(work, "data"), XDG_CACHE_HOME: join(work, "cache") };
const host = spawn("unshare", ["-n", "sh", "-c", 'ip link set lo up; exec "$0" "$@"', tests, "--gtest_also_run_disabled_tests",
  "--gtest_filter=ShellHost.DISABLED_Run"], { env, stdio: "ignore" });
children.push(host);

// One line to the shell's test hook, one line back.
function hook(line) {
  return new Promise((ok) => {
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
}
async function run(body) {
  const reply = await hook(`eval ${body.replace(/\n/g, " ")}`);
  if (!reply.startsWith("ok ")) throw new Error(reply);
  // An element not there yet answers undefined, which is no JSON.
  const value = reply.slice(3);
  return value === "undefined" ? undefined : JSON.parse(value);
}
async function until(check, what, ms = 60000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}
const xdotool = (...args) => spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: display } });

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
// The window's web process: a WebKitWebProcess below the shell host.
function webProcess() {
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
}
// Share of one core that each process used while `during` ran, in per cent.
async function cpuShares(pids, during) {
  const before = pids.map(ticks);
  const began = process.hrtime.bigint();
  await during();
  const seconds = Number(process.hrtime.bigint() - began) / 1e9;
  const hz = 100;
  return pids.map((pid, i) => (((ticks(pid) - before[i]) / hz / seconds) * 100).toFixed(0));
}

try {
  await until(async () => (await hook("loaded")) === "true", "the page");
  xdotool("search", "--name", "^Vendaro$", "windowsize", "%@", "1280", "800");
  await until(async () => (await run("return innerWidth")) === 1280, "the window size");
  await until(async () => (await run("return document.querySelector('.canvas-network')?.textContent")) === "64 devices online", "the devices");
  await until(async () => (await run("return document.querySelectorAll('.stream-edge.state-active').length")) >= 16, "the edges");
  await run("document.querySelector('.react-flow__controls-fitview').click(); return true");
  await sleep(1500);
  const nodes = await run("return document.querySelectorAll('.canvas-node').length");
  const activeEdges = await run("return document.querySelectorAll('.stream-edge.state-active:not(.kind-own)').length");

  await run(RENDERED_SINCE);
  await sleep(2200);
  const quiet = await run(RENDERED_SINCE);
  fake.networkDevices = fake.networkDevices.map((d, i) => (i === 40 ? { ...d, receivers: [...d.receivers.slice(0, 1)] } : d));
  await sleep(2200);
  const changed = await run(RENDERED_SINCE);

  const frameFigures = async (during) => {
    await run(START_FRAMES);
    await during();
    return frameLine(await run(STOP_FRAMES));
  };
  const idle = await frameFigures(() => sleep(3000));
  // CPU at rest: the web process, the window's own process and the X server, over 5 s.
  const web = webProcess();
  const processes = [web, host.pid, xvfb.pid];
  const rest = await cpuShares(processes, () => sleep(5000));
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
    frameFigures(async () => {
      const began = Date.now();
      panCpu.push(
        await cpuShares(processes, () => new Promise((ok) => spawn("xdotool", moves, { env: { ...process.env, DISPLAY: display } }).on("exit", ok))),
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
  const shares = (s) => `web process ${s[0]} %, window process ${s[1]} %, X server ${s[2]} %`;
  console.log(`CPU at rest (5 s, % of a core): ${web === null ? "web process not found; " : ""}${shares(rest)}`);
  console.log(`pan (${(panMs / 1000).toFixed(1)} s of X pointer moves): ${pan}`);
  again.forEach((line, i) => console.log(`pan ${i + 2}, from the fitted view again: ${line}`));
  panCpu.forEach((s, i) => console.log(`CPU during pan ${i + 1}: ${shares(s)}`));
  console.log(`node renders on unchanged polls: ${quiet.length} nodes`);
  console.log(`node renders after one device changed: ${JSON.stringify(changed)}`);
  console.log(`viewport after the pan: ${moved}`);
  const log = existsSync(join(work, "host.log")) ? readFileSync(join(work, "host.log"), "utf8").trim() : "";
  if (log.includes("error")) console.log(`host log: ${log}`);
} finally {
  relay.close();
  cleanUp();
}
