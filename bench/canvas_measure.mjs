// What the canvas benches measure inside the page, as function bodies that both engines run:
// Chromium through playwright's evaluate, the real window through the shell's test hook.

// Node components rendered since the last call: React keeps a component's props object when it
// skips rendering it (a memo bail-out), so a node whose props object changed was rendered. Walks
// the committed tree from the page's root; answers the ids, sorted.
export const RENDERED_SINCE = `
  const container = document.getElementById("root");
  const key = Object.keys(container).find((k) => k.startsWith("__reactContainer$"));
  const seen = new Map();
  const visit = (fiber) => {
    for (let f = fiber; f; f = f.sibling) {
      const props = f.memoizedProps;
      if (typeof f.type !== "string" && props && typeof props === "object" &&
          typeof props.positionAbsoluteX === "number" && "data" in props &&
          ["self", "sender", "receiver", "device"].includes(props.type)) {
        seen.set(props.id, props);
      }
      if (f.child) visit(f.child);
    }
  };
  visit(container[key].stateNode.current);
  const before = window.__nodeProps ?? new Map();
  window.__nodeProps = seen;
  return [...seen].filter(([id, props]) => before.get(id) !== props).map(([id]) => id).sort();
`;

// Starts recording animation frames and, where the engine reports them, long tasks.
export const START_FRAMES = `
  window.__frames = [];
  window.__longTasks = [];
  window.__longTasksSeen = (PerformanceObserver.supportedEntryTypes ?? []).includes("longtask");
  if (window.__longTasksSeen) {
    window.__observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push(entry.duration);
    });
    window.__observer.observe({ type: "longtask" });
  }
  window.__framesOn = true;
  const tick = (t) => {
    window.__frames.push(t);
    if (window.__framesOn) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return true;
`;

export const STOP_FRAMES = `
  window.__framesOn = false;
  window.__observer?.disconnect();
  return { frames: window.__frames, longTasks: window.__longTasksSeen ? window.__longTasks : null };
`;

// One line of figures from what STOP_FRAMES answered.
export function frameLine({ frames, longTasks }) {
  // Callbacks that share a frame's time stamp (headless Chromium runs several per frame while
  // input arrives) are one frame.
  const times = frames.filter((t, i) => i === 0 || t !== frames[i - 1]);
  const intervals = times.slice(1).map((t, i) => t - times[i]).sort((a, b) => a - b);
  if (intervals.length === 0) return "no frames";
  const pct = (p) => intervals[Math.min(intervals.length - 1, Math.floor((p / 100) * intervals.length))];
  const over50 = intervals.filter((d) => d > 50).length;
  const tasks =
    longTasks === null
      ? `long tasks not reported by this engine (${over50} frame gaps over 50 ms)`
      : `long tasks ${longTasks.length}, longest ${longTasks.length ? Math.max(...longTasks).toFixed(0) : 0} ms`;
  return (
    `${intervals.length} frames, interval median ${pct(50).toFixed(1)} ms, p95 ${pct(95).toFixed(1)} ms, ` +
    `max ${intervals.at(-1).toFixed(1)} ms; ${tasks}`
  );
}

// The pointer path of the 3 s pan: a sweep left and down and back, from `start`.
export function panPoint(start, step) {
  const phase = (step % 120) / 120;
  return { x: Math.round(start.x - 400 * Math.sin(phase * Math.PI)), y: Math.round(start.y + 200 * Math.sin(phase * Math.PI)) };
}

// Function components rendered since the last call, by name: a component rendered when its
// committed props or state object changed (a bail-out keeps both). Answers the total and the
// counts by name.
export const RENDERS_SINCE = `
  const container = document.getElementById("root");
  const key = Object.keys(container).find((k) => k.startsWith("__reactContainer$"));
  const before = window.__renders ?? new WeakMap();
  const seen = new WeakMap();
  const byName = {};
  let total = 0;
  const visit = (fiber) => {
    for (let f = fiber; f; f = f.sibling) {
      if (typeof f.type === "function") {
        const was = before.get(f) ?? (f.alternate ? before.get(f.alternate) : undefined);
        if (was && (was[0] !== f.memoizedProps || was[1] !== f.memoizedState)) {
          const name = f.type.displayName || f.type.name || "anonymous";
          byName[name] = (byName[name] ?? 0) + 1;
          total += 1;
        }
        seen.set(f, [f.memoizedProps, f.memoizedState]);
      }
      if (f.child) visit(f.child);
    }
  };
  visit(container[key].stateNode.current);
  window.__renders = seen;
  return { total, byName };
`;

export const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
