// The page against the real back end: vendaro-testhost in a network namespace of its own with
// only loopback up. A table of calls runs on the fake back end and on the real one and
// compares the answers' shapes; then the built page runs against the real one.
// Run: (cd ui && npm run e2e:real), as root (it enters a new network namespace).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { openOnHost, repoDir, screenshot, skip as noBrowser, useBrowser, waitFor } from "./harness.mjs";
import { pairFromPagesAndTap, twoHostsUnavailable } from "./real_pairing.mjs";

const self = fileURLToPath(import.meta.url);
const TESTHOST = process.env.VENDARO_TESTHOST ?? join(repoDir, "build", "tests", "vendaro-testhost");

// Everything below runs inside a fresh network namespace; outside one, this file only
// re-runs itself inside one.
if (process.env.VENDARO_E2E_NETNS !== "1") {
  const reason = noBrowser || (!existsSync(TESTHOST) && `no test host at ${TESTHOST}`);
  test("the page against the real back end, in its own network namespace", { skip: reason }, () => {
    const env = { ...process.env, VENDARO_E2E_NETNS: "1" };
    // The inner run is a test run of its own, not a child of this one.
    delete env.NODE_TEST_CONTEXT;
    const run = spawnSync(
      "unshare",
      ["-n", "sh", "-c", 'ip link set lo up && exec "$0" "$1"', process.execPath, self],
      { stdio: "inherit", env },
    );
    assert.equal(run.status, 0, run.error ? String(run.error) : "the namespaced run failed");
  });
} else {
  let browser, fakeModule;
  useBrowser((b, f) => {
    browser = b;
    fakeModule = f;
  });

  test("answers have the same shapes on the fake and on the real back end", async () => {
    const host = await startHost();
    try {
      const fake = new fakeModule.FakeBackend();
      const real = (command, args) => host.invoke(command, args);
      const local = (command, args) => fake.invoke(command, args).then(ok, err);
      const waiting = [];
      for (const row of callTable(fakeModule)) {
        const [a, b] = [await local(row.command, row.args), await real(row.command, row.args)];
        const label = `${row.command} ${JSON.stringify(row.args)}`;
        if (row.input && !b.ok && b.value === `Command ${row.command} not found`) {
          waiting.push(row.command);
          continue;
        }
        assert.equal(b.ok, a.ok, `${label}: fake ${JSON.stringify(a)}, real ${JSON.stringify(b)}`);
        if (a.ok) {
          assert.deepEqual(shape(b.value), shape(a.value), label);
          if (row.same) assert.deepEqual(b.value, a.value, label);
        } else {
          assert.equal(b.value, a.value, label);
        }
      }
      // Rows that wait for the input commands, until the back end has them.
      if (waiting.length) console.log(`# waiting for the input commands: ${[...new Set(waiting)].join(", ")}`);
    } finally {
      await host.stop();
    }
  });

  test("the page hands stored streams to the real back end and saves them unchanged", async () => {
    const host = await startHost();
    try {
      await host.invoke("save_settings", { settings: STORED });
      const bytes = readFileSync(host.settingsPath);
      const { page, problems, calls } = await openOnHost(browser, host);
      await waitFor(() => calls.includes("save_settings"), 15000, "the settings to be saved");
      const info = await host.invoke("get_stream_info", {});
      assert.deepEqual(info.value.senders.map((s) => s.id), ["tx-a"]);
      assert.deepEqual(info.value.receivers.map((r) => r.id), ["rx-a"]);
      assert.deepEqual(readFileSync(host.settingsPath), bytes);
      await page.locator(".app-bar").waitFor();
      await screenshot(page, "real-960x640.png");
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await host.stop();
    }
  });

  test("an unreadable settings file: its text, no save, the file kept, the streams applied once it reads", async () => {
    const host = await startHost();
    try {
      await host.invoke("save_settings", { settings: STORED });
      const bytes = readFileSync(host.settingsPath);
      renameSync(host.settingsPath, host.settingsPath + ".kept");
      mkdirSync(host.settingsPath);
      const { page, calls } = await openOnHost(browser, host);
      const toast = page.locator(".toast-message");
      await toast.waitFor();
      assert.match(await toast.textContent(), /^Failed to read settings: Is a directory/);
      await page.waitForTimeout(2500);
      assert.equal(calls.filter((c) => c === "save_settings").length, 0);
      assert.equal(calls.filter((c) => c === "sync_stream_configs").length, 0);
      rmSync(host.settingsPath, { recursive: true });
      renameSync(host.settingsPath + ".kept", host.settingsPath);
      await waitFor(() => calls.includes("save_settings"), 15000, "the settings to be saved");
      assert.deepEqual(readFileSync(host.settingsPath), bytes);
      const info = await host.invoke("get_stream_info", {});
      assert.deepEqual(info.value.senders.map((s) => s.id), ["tx-a"]);
      await page.close();
    } finally {
      await host.stop();
    }
  });

  test(
    "two hosts: the request is allowed on one page, the code checked on the other, and a trackpad tap clicks there",
    { skip: twoHostsUnavailable(TESTHOST) },
    () => pairFromPagesAndTap(browser, TESTHOST),
  );
}

const STORED = {
  senders: [
    {
      id: "tx-a",
      label: "Kitchen",
      target_ip: "10.0.0.5",
      target_hostname: "desk",
      target_endpoint_id: "rx-desk",
      target_endpoint_label: "Desk",
      input_device_id: null,
      channels: "stereo",
      use_manual_ip: false,
      auto_start: false,
      volume: 0.8,
    },
  ],
  receivers: [{ id: "rx-a", label: "Speakers", output_device_id: null, auto_start: false, volume: 1.25 }],
  canvas_layout: { self: { x: 0, y: 0 }, "tx-a": { x: -320, y: 40 } },
};

// The same calls on both back ends, in order: each row runs on the state the rows before left.
// `same`: the answers must be equal, not only alike; `input`: waits for the input commands.
function callTable(m) {
  const sender = m.senderConfig({ id: "tx-a", label: "Kitchen", volume: 0.5 });
  return [
    { command: "get_platform_info", args: {}, same: true },
    { command: "get_settings", args: {}, same: true },
    { command: "save_settings", args: { settings: STORED }, same: true },
    { command: "get_settings", args: {}, same: true },
    { command: "save_settings", args: {} },
    { command: "get_stream_info", args: {}, same: true },
    { command: "sync_stream_configs", args: { senders: [sender], receivers: [m.receiverConfig({ id: "rx-a", volume: 2 })] }, same: true },
    { command: "sync_stream_configs", args: { senders: [], receivers: [] }, same: true },
    { command: "add_sender", args: {} },
    { command: "update_sender", args: { config: { ...sender, label: "Hall", volume: 2 } }, same: true },
    { command: "update_sender", args: { config: { ...sender, id: "tx-zz" } } },
    { command: "start_sender", args: { id: "tx-a", targetIp: "10.0.0.300", destinationId: "rx-1", deviceId: null } },
    { command: "start_sender", args: { id: "tx-a", targetIp: " 10.0.0.3", destinationId: "rx-1", deviceId: null } },
    { command: "start_sender", args: { id: "tx-a", targetIp: "10.0.0.3", destinationId: "  ", deviceId: null } },
    { command: "start_sender", args: { id: "tx-zz", targetIp: "fe80::1", destinationId: "rx-1", deviceId: null } },
    { command: "stop_sender", args: { id: "tx-a" } },
    { command: "stop_sender", args: {} },
    { command: "remove_sender", args: { id: "tx-zz" } },
    { command: "add_receiver", args: { deviceId: null } },
    { command: "update_receiver", args: { config: m.receiverConfig({ id: "rx-a", label: "Den", volume: -1 }) }, same: true },
    { command: "update_receiver", args: { config: m.receiverConfig({ id: "rx-zz" }) } },
    { command: "start_receiver", args: { id: "rx-zz" } },
    { command: "stop_receiver", args: { id: "rx-a" } },
    { command: "remove_receiver", args: { id: "rx-zz" } },
    { command: "get_stream_info", args: {} },
    { command: "get_output_devices", args: {} },
    { command: "get_input_devices", args: {} },
    { command: "get_network_devices", args: {}, same: true },
    { command: "get_this_device", args: {}, same: true },
    { command: "get_virtual_mic_status", args: {}, same: true },
    { command: "get_virtual_mic_device_id", args: {}, same: true },
    { command: "no_such_command", args: {}, same: true },
    { command: "get_input_status", args: {}, input: true },
    { command: "set_input_settings", args: { settings: { host_enabled: false, pointer_speed: 9, local_hotkey: [] } }, input: true },
    { command: "input_set_active", args: { target: null }, input: true },
    { command: "input_confirm_target", args: { target: "kvm-zz", code: 1, matches: true }, input: true },
    { command: "input_decide_pairing", args: { requestId: 7, approve: false }, input: true },
    { command: "input_release_control", args: {}, input: true },
    { command: "input_forget_host", args: { fingerprint: "AB" }, input: true },
    { command: "input_retry_backends", args: {}, input: true },
    { command: "input_send_key", args: { code: 30, pressed: true }, input: true },
    { command: "input_send_motion", args: { dx: 3, dy: -2 }, input: true },
    { command: "input_send_text", args: { text: "hi" }, input: true },
    { command: "input_setup_install", args: {}, input: true },
  ];
}

// Keys in order and the kind of each value; a list by its first entry.
function shape(value) {
  if (value === null) return "null";
  if (Array.isArray(value)) return value.length ? [shape(value[0])] : [];
  if (typeof value === "object") return Object.entries(value).map(([k, v]) => [k, shape(v)]);
  return typeof value;
}

const ok = (value) => ({ ok: true, value });
const err = (value) => ({ ok: false, value: String(value) });


async function startHost() {
  const work = mkdtempSync(join(tmpdir(), "vendaro-real-"));
  const info = join(work, "host.info");
  const configHome = join(work, "config");
  mkdirSync(configHome);
  const child = spawn(TESTHOST, [], {
    env: { ...process.env, XDG_CONFIG_HOME: configHome, VENDARO_TESTHOST_INFO: info, NO_AT_BRIDGE: "1" },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let log = "";
  child.stderr.on("data", (d) => (log += d));
  const exited = new Promise((resolve) => child.on("exit", resolve));
  await waitFor(() => existsSync(info), 20000).catch(() => {
    throw new Error(`the test host did not start:\n${log}`);
  });
  const [port, token] = readFileSync(info, "utf8").trim().split(" ");
  const invoke = async (command, args) => {
    const response = await fetch(`http://127.0.0.1:${port}/invoke/${command}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify(args ?? {}),
    });
    const body = JSON.parse(await response.text());
    return response.status === 200 ? ok(body) : err(body);
  };
  return {
    invoke,
    settingsPath: join(configHome, "dev.lanlink.vendaro", "settings.json"),
    async stop() {
      await fetch(`http://127.0.0.1:${port}/quit`, { method: "POST", headers: { Authorization: `Bearer ${token}` } }).catch(() => {});
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(timer);
      rmSync(work, { recursive: true, force: true });
    },
  };
}


