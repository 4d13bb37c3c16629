// Device canvas figures in headless Chromium at 1280x800: 64 devices with two rows each, 16 streams
// and 16 active edges. Prints frame intervals during a 3 s pan, long tasks, and how many node
// components render on an unchanged poll and on a change to one device. Prints figures only.
// REDUCED_MOTION=1 asks for reduced motion (no moving dots).
// Run inside a network namespace: unshare -n sh -c 'ip link set lo up; node bench/canvas_bench.mjs'
import { hearing, manyDevices } from "../tests/e2e/canvas_scenes.mjs";
import { loadFake, openPage, skip, startBrowser } from "../tests/e2e/harness.mjs";

if (skip) {
  console.log(skip);
  process.exit(0);
}

const browser = await startBrowser();
const fake$ = await loadFake();

// A stand-in for the developer-tools hook that React calls after every commit: it counts the node
// components whose props object is new, which is exactly when React rendered them (a memo bail-out
// keeps the previous props object).
await browser.context.addInitScript(() => {
  const seen = new WeakMap();
  const counts = new Map();
  window.__nodeRenders = counts;
  const isNodeComponent = (fiber) => {
    const props = fiber.memoizedProps;
    return (
      typeof fiber.type === "function" &&
      props !== null &&
      typeof props === "object" &&
      typeof props.positionAbsoluteX === "number" &&
      ["self", "sender", "receiver", "device"].includes(props.type) &&
      "data" in props
    );
  };
  const visit = (fiber) => {
    for (let f = fiber; f; f = f.sibling) {
      if (isNodeComponent(f)) {
        const key = seen.has(f) ? f : f.alternate && seen.has(f.alternate) ? f.alternate : f;
        if (seen.get(key) !== f.memoizedProps) {
          counts.set(f.memoizedProps.id, (counts.get(f.memoizedProps.id) ?? 0) + 1);
          seen.set(key, f.memoizedProps);
        }
      }
      if (f.child) visit(f.child);
    }
  };
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    renderers: new Map(),
    inject(renderer) {
      this.renderers.set(1, renderer);
      return 1;
    },
    onScheduleFiberRoot() {},
    onCommitFiberRoot(_id, root) {
      visit(root.current);
    },
    onCommitFiberUnmount() {},
    onPostCommitFiberRoot() {},
    checkDCE() {},
  };
});

const devices = manyDevices(fake$, 64);
const senders = devices.slice(0, 8).map((d, i) =>
  fake$.senderConfig({ id: `tx-${i}`, label: `Sender ${i}`, target_hostname: d.hostname, target_ip: d.ip, target_endpoint_id: `rx-${i}` }),
);
const receivers = Array.from({ length: 8 }, (_, i) => fake$.receiverConfig({ id: `rx-own-${i}`, label: `Receiver ${i}` }));
const inbound = Object.fromEntries(
  receivers.map((r, i) => [r.id, [{ peer_ip: devices[8 + i].ip, sender_id: `tx-remote-${i}`, sender_label: "Mic" }]]),
);
const fake = new fake$.FakeBackend({
  settings: { senders, receivers, canvas_layout: {} },
  running: { senders, receivers },
  networkDevices: devices,
});
const { page, problems } = await openPage(browser, hearing(fake, inbound), { viewport: { width: 1280, height: 800 } });
await page.getByText("64 devices online").waitFor();
if (process.env.REDUCED_MOTION) await page.emulateMedia({ reducedMotion: "reduce" });
await page.waitForFunction(() => document.querySelectorAll(".stream-edge.state-active").length >= 16);
await page.getByRole("button", { name: "Fit View" }).click();
await page.waitForTimeout(1500);

const activeEdges = await page.locator(".stream-edge.state-active:not(.kind-own)").count();
const nodes = await page.locator(".canvas-node").count();

// Render counts over two poll periods with nothing changed, then after one device's change.
const renders = async () => page.evaluate(() => Object.fromEntries(window.__nodeRenders));
const diff = (a, b) => Object.entries(b).filter(([id, n]) => n !== (a[id] ?? 0)).map(([id]) => id);
const quiet0 = await renders();
await page.waitForTimeout(2200);
const quiet1 = await renders();
fake.networkDevices = fake.networkDevices.map((d, i) => (i === 40 ? { ...d, receivers: [...d.receivers.slice(0, 1)] } : d));
await page.waitForTimeout(2200);
const changed = await renders();

// Frame intervals and long tasks over 3 s, while `during` runs.
async function frameFigures(during) {
  await page.evaluate(() => {
    window.__frames = [];
    window.__longTasks = [];
    window.__observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push(entry.duration);
    });
    window.__observer.observe({ type: "longtask" });
    const tick = (t) => {
      window.__frames.push(t);
      if (window.__framesOn) requestAnimationFrame(tick);
    };
    window.__framesOn = true;
    requestAnimationFrame(tick);
  });
  await during();
  const { frames, longTasks } = await page.evaluate(() => {
    window.__framesOn = false;
    window.__observer.disconnect();
    return { frames: window.__frames, longTasks: window.__longTasks };
  });
  const intervals = frames.slice(1).map((t, i) => t - frames[i]).sort((a, b) => a - b);
  const pct = (p) => intervals[Math.min(intervals.length - 1, Math.floor((p / 100) * intervals.length))];
  return (
    `${intervals.length} frames, interval median ${pct(50).toFixed(1)} ms, p95 ${pct(95).toFixed(1)} ms, ` +
    `max ${intervals.at(-1).toFixed(1)} ms; long tasks ${longTasks.length}, longest ` +
    `${longTasks.length ? Math.max(...longTasks).toFixed(0) : 0} ms`
  );
}

const idle = await frameFigures(() => page.waitForTimeout(3000));
const pan = await frameFigures(async () => {
  const box = await page.locator(".react-flow__pane").boundingBox();
  const start = { x: box.x + box.width - 40, y: box.y + 40 };
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  const began = Date.now();
  let step = 0;
  while (Date.now() - began < 3000) {
    step += 1;
    const phase = (step % 120) / 120;
    await page.mouse.move(start.x - 400 * Math.sin(phase * Math.PI), start.y + 200 * Math.sin(phase * Math.PI));
    await page.waitForTimeout(8);
  }
  await page.mouse.up();
});

console.log(`canvas: ${nodes} nodes, ${activeEdges} active stream edges, 1280x800, headless Chromium`);
console.log(`idle 3 s: ${idle}`);
console.log(`pan 3 s: ${pan}`);
console.log(`node renders on unchanged polls: ${diff(quiet0, quiet1).length} nodes`);
console.log(`node renders after one device changed: ${JSON.stringify(diff(quiet1, changed))}`);
if (problems.length) console.log(`page problems: ${problems.join("; ")}`);
await page.close();
await browser.close();
