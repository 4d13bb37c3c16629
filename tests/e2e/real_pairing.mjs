// Two machines, each a network namespace with its own X server and a real test host, joined by a
// veth pair: pairing is allowed from one page and confirmed on the other, and a tap on the
// trackpad of the controlling page clicks on the other machine's display.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { openOnHost, screenshot, waitFor } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const has = (program) => spawnSync("sh", ["-c", `command -v ${program}`]).status === 0;

// Why two hosts cannot run here, or false.
export function twoHostsUnavailable(testhost) {
  if (process.getuid?.() !== 0) return "network namespaces need root";
  if (!existsSync(testhost)) return `no test host at ${testhost}`;
  for (const program of ["ip", "Xvfb", "xev"]) if (!has(program)) return `${program} is not installed`;
  return false;
}

const run = (command) => {
  const r = spawnSync("sh", ["-c", command], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`${command}: ${r.stderr}`);
};

// Namespaces and veth ends are named as the integration tests name theirs ("vdtest-<pid>-...",
// "vdt<pid>x<n>a"), so a run killed half-way is swept by the next one of either.
function sweepStale() {
  const ended = (pid) => {
    try {
      process.kill(pid, 0);
      return false;
    } catch (error) {
      return error.code === "ESRCH";
    }
  };
  const stale = (dir, prefix, sep) =>
    existsSync(dir)
      ? readdirSync(dir).filter((n) => n.startsWith(prefix) && ended(Number(n.slice(prefix.length).split(sep)[0]) || -1))
      : [];
  for (const ns of stale("/var/run/netns", "vdtest-", "-")) spawnSync("ip", ["netns", "del", ns]);
  for (const link of stale("/sys/class/net", "vdt", "x")) spawnSync("ip", ["link", "del", link]);
}

function makeNetnsPair() {
  sweepStale();
  const a = `vdtest-${process.pid}-pairing-a-0`;
  const b = `vdtest-${process.pid}-pairing-b-1`;
  const [va, vb] = [`vdt${process.pid}x0a`, `vdt${process.pid}x0b`];
  const remove = () => {
    spawnSync("ip", ["netns", "del", a]);
    spawnSync("ip", ["netns", "del", b]);
    spawnSync("ip", ["link", "del", va]);
  };
  try {
    run(`ip netns add ${a} && ip netns add ${b}`);
    run(`ip link add ${va} type veth peer name ${vb} && ip link set ${va} netns ${a} && ip link set ${vb} netns ${b}`);
    for (const [ns, end, address] of [[a, va, "10.77.0.1"], [b, vb, "10.77.0.2"]]) {
      run(
        `ip -n ${ns} link set ${end} name eth0 && ip -n ${ns} link set lo up && ` +
          `ip -n ${ns} link set eth0 multicast on up && ip -n ${ns} addr add ${address}/24 dev eth0 && ` +
          `ip -n ${ns} route add 224.0.0.0/4 dev eth0`,
      );
    }
  } catch (error) {
    remove();
    throw error;
  }
  return { a, b, remove };
}

// A child we stop by its own pid and wait for.
function child(argv, options = {}) {
  const proc = spawn(argv[0], argv.slice(1), { stdio: ["ignore", "pipe", "pipe"], ...options });
  let output = "";
  proc.stdout?.on("data", (d) => (output += d));
  proc.stderr?.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => proc.on("exit", resolve));
  return {
    proc,
    output: () => output,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
      const timer = setTimeout(() => proc.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(timer);
    },
  };
}

async function startXvfb() {
  const x = child(["Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  const display = await new Promise((resolve, reject) => {
    let text = "";
    x.proc.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    x.proc.on("exit", () => reject(new Error(`Xvfb ended: ${x.output()}`)));
  });
  return { display, stop: x.stop };
}

async function startHost(testhost, ns, name, display, work) {
  const dir = join(work, name);
  mkdirSync(join(dir, "config"), { recursive: true });
  const info = join(dir, "host.info");
  const env = {
    ...process.env,
    DISPLAY: display,
    COMPUTERNAME: name,
    XDG_CONFIG_HOME: join(dir, "config"),
    VENDARO_TESTHOST_INFO: info,
    NO_AT_BRIDGE: "1",
    VENDARO_LOG: "info",
  };
  const host = child(["ip", "netns", "exec", ns, testhost], { env });
  const relay = spawn("ip", ["netns", "exec", ns, process.execPath, join(here, "netns_relay.mjs"), info], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const waiting = new Map();
  let next = 0;
  createInterface({ input: relay.stdout }).on("line", (line) => {
    const answer = JSON.parse(line);
    waiting.get(answer.id)?.(answer);
    waiting.delete(answer.id);
  });
  const post = (path, body) =>
    new Promise((resolve) => {
      const id = next++;
      waiting.set(id, resolve);
      relay.stdin.write(JSON.stringify({ id, path, body }) + "\n");
    });
  const invoke = (command, args) => post(`/invoke/${command}`, args);
  await waitFor(async () => (await invoke("get_input_status", {})).ok, 20000).catch(() => {
    throw new Error(`${name} did not start:\n${host.output()}`);
  });
  return {
    invoke,
    log: host.output,
    async stop() {
      await post("/quit", {});
      relay.stdin.end();
      await host.stop();
      relay.kill();
    },
  };
}

// What both hosts report and log, for a failure's message.
async function diagnose(a, b) {
  const status = async (host) => JSON.stringify((await host.invoke("get_input_status", {})).value);
  return `alpha: ${await status(a)}\nbravo: ${await status(b)}\nalpha's log:\n${a.log()}\nbravo's log:\n${b.log()}`;
}

export async function pairFromPagesAndTap(browser, testhost) {
  const work = mkdtempSync(join(tmpdir(), "vendaro-pairing-"));
  const cleanup = [];
  try {
    const nets = makeNetnsPair();
    cleanup.push(nets.remove);
    const [xa, xb] = [await startXvfb(), await startXvfb()];
    cleanup.push(xa.stop, xb.stop);
    const a = await startHost(testhost, nets.a, "alpha", xa.display, work);
    cleanup.push(a.stop);
    const b = await startHost(testhost, nets.b, "bravo", xb.display, work);
    cleanup.push(b.stop);
    const bStatus = (await b.invoke("get_input_status", {})).value;
    await b.invoke("set_input_settings", { settings: { ...bStatus.settings, receive_enabled: true } });

    const pageA = await openOnHost(browser, a);
    const pageB = await openOnHost(browser, b);
    cleanup.push(() => pageA.page.close(), () => pageB.page.close());

    // On a: bravo is found with its input advert; its dialog saves it as a target.
    const node = pageA.page.locator(".canvas-node.kind-device", { hasText: "bravo" });
    await node.waitFor({ timeout: 20000 });
    await node.click();
    const dialog = pageA.page.getByRole("dialog", { name: "bravo" });
    const box = dialog.getByRole("checkbox", { name: "Use this keyboard and mouse on bravo" });
    await box.waitFor({ timeout: 20000 });
    await box.check();

    // On b: the request, with the code that a shows.
    const request = pageB.page.getByRole("dialog", { name: "Allow remote control?" });
    await request.waitFor({ timeout: 20000 });
    assert.equal(
      await request.locator(".pairing-text").first().textContent(),
      "alpha wants to control this device's keyboard and mouse.",
    );
    const code = await request.locator(".pairing-code").textContent();
    assert.match(code, /^\d{3} \d{3}$/);
    // a is not yet sure of b either: it shows the same code to check.
    const check = dialog.locator(".input-notice.blocking", { hasText: "Does bravo show code" });
    await check.waitFor({ timeout: 20000 });
    assert.equal(await check.locator("strong").textContent(), code);
    await screenshot(pageB.page, "real-pairing-request-960x640.png");
    await request.getByRole("button", { name: "Allow" }).click();
    await request.waitFor({ state: "detached", timeout: 20000 });

    // Allowed on b, a now waits only for its own check.
    await check.getByText("If it didn't ask", { exact: false }).waitFor({ timeout: 20000 });
    assert.equal(await check.locator("strong").textContent(), code);
    await dialog.getByRole("button", { name: "Same code" }).click();
    const trackpad = dialog.getByRole("button", { name: "On-screen trackpad", disabled: false });
    await trackpad.waitFor({ timeout: 20000 });
    const trusted = (await b.invoke("get_input_status", {})).value.settings.trusted_hosts;
    assert.deepEqual(trusted.map((h) => h.name), ["alpha"]);

    // A tap on a's trackpad is a left click on b's display.
    const xev = child(["xev", "-root", "-event", "button"], { env: { ...process.env, DISPLAY: xb.display } });
    cleanup.push(xev.stop);
    await trackpad.click();
    await pageA.page.locator(".trackpad-surface:not(.inactive)").waitFor({ timeout: 20000 });
    // b counts a as controlling it once a has engaged and b has its message.
    const controlling = async () => (await b.invoke("get_input_status", {})).value.receiver.hosts.some((h) => h.controlling);
    await waitFor(controlling, 20000, "alpha to control bravo").catch(async (error) => {
      throw new Error(`${error.message}\n${await diagnose(a, b)}`);
    });
    await screenshot(pageA.page, "real-trackpad-960x640.png");
    const cdp = await pageA.page.context().newCDPSession(pageA.page);
    await cdp.send("Emulation.setTouchEmulationEnabled", { enabled: true, maxTouchPoints: 5 });
    const surface = await pageA.page.locator(".trackpad-surface").boundingBox();
    const point = [{ id: 0, x: surface.x + surface.width / 2, y: surface.y + surface.height / 2 }];
    const t = Date.now() / 1000;
    await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: point, timestamp: t });
    await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: point, timestamp: t + 0.08 });
    await waitFor(() => /ButtonRelease event[\s\S]*button 1,/.test(xev.output()), 20000, `a click on ${xb.display}`).catch(
      async (error) => {
        throw new Error(`${error.message}\nxev: ${xev.output()}\n${await diagnose(a, b)}`);
      },
    );
    assert.match(xev.output(), /ButtonPress event[\s\S]*button 1,[\s\S]*ButtonRelease event/);

    await pageA.page.getByRole("button", { name: "Done" }).click();
    await waitFor(async () => (await a.invoke("get_input_status", {})).value.controller.active === null, 20000, "release");
  } finally {
    for (const step of cleanup.reverse()) await Promise.resolve(step()).catch(() => {});
    rmSync(work, { recursive: true, force: true });
  }
}
