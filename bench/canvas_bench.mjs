// Device canvas figures in headless Chromium at 1280x800: 64 devices with two rows each, 16 streams
// and 16 active edges. Prints frame intervals during a 3 s pan, long tasks, and which node
// components render on an unchanged poll and on a change to one device. Prints figures only.
// REDUCED_MOTION=1 asks for reduced motion (no moving dots). canvas_window_bench.mjs measures the
// same in the real window.
// Run inside a network namespace: unshare -n sh -c 'ip link set lo up; node bench/canvas_bench.mjs'
import { benchScene, hearing } from "../tests/e2e/canvas_scenes.mjs";
import { loadFake, openPage, skip, startBrowser } from "../tests/e2e/harness.mjs";
import { RENDERED_SINCE, START_FRAMES, STOP_FRAMES, frameLine, panPoint } from "./canvas_measure.mjs";

if (skip) {
  console.log(skip);
  process.exit(0);
}

const browser = await startBrowser();
const fake$ = await loadFake();
const { options, inbound } = benchScene(fake$);
const fake = new fake$.FakeBackend(options);
const { page, problems } = await openPage(browser, hearing(fake, inbound), { viewport: { width: 1280, height: 800 } });
const run = (body) => page.evaluate(`(async () => {${body}})()`);
await page.getByText("64 devices online").waitFor();
if (process.env.REDUCED_MOTION) await page.emulateMedia({ reducedMotion: "reduce" });
await page.waitForFunction(() => document.querySelectorAll(".stream-edge.state-active").length >= 16);
await page.getByRole("button", { name: "Fit View" }).click();
await page.waitForTimeout(1500);

const activeEdges = await page.locator(".stream-edge.state-active:not(.kind-own)").count();
const nodes = await page.locator(".canvas-node").count();

// Nodes rendered over two poll periods with nothing changed, then after one device's change.
await run(RENDERED_SINCE);
await page.waitForTimeout(2200);
const quiet = await run(RENDERED_SINCE);
fake.networkDevices = fake.networkDevices.map((d, i) => (i === 40 ? { ...d, receivers: [...d.receivers.slice(0, 1)] } : d));
await page.waitForTimeout(2200);
const changed = await run(RENDERED_SINCE);

// Frame intervals and long tasks over 3 s, while `during` runs.
async function frameFigures(during) {
  await run(START_FRAMES);
  await during();
  return frameLine(await run(STOP_FRAMES));
}

const idle = await frameFigures(() => page.waitForTimeout(3000));
const pan = await frameFigures(async () => {
  const box = await page.locator(".react-flow__pane").boundingBox();
  const start = { x: box.x + box.width - 40, y: box.y + 40 };
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  const began = Date.now();
  for (let step = 1; Date.now() - began < 3000; step += 1) {
    const at = panPoint(start, step);
    await page.mouse.move(at.x, at.y);
    await page.waitForTimeout(8);
  }
  await page.mouse.up();
});

console.log(`canvas: ${nodes} nodes, ${activeEdges} active stream edges, 1280x800, headless Chromium`);
console.log(`idle 3 s: ${idle}`);
console.log(`pan 3 s: ${pan}`);
console.log(`node renders on unchanged polls: ${quiet.length} nodes`);
console.log(`node renders after one device changed: ${JSON.stringify(changed)}`);
if (problems.length) console.log(`page problems: ${problems.join("; ")}`);
await page.close();
await browser.close();
