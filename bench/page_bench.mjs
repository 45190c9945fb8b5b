// Console page in chromium, for snapshots of 100, 1,000 and 5,000 resources with twice as many
// edges: navigation to the drawn graph and table; a filter keystroke to its next painted frame,
// narrowing (the first keystroke on a fresh page, as an operator types it) and widening again;
// and beside them the graph library's own share, on another fresh page: the same nodes hidden by
// the library alone in one batch, and shown again, each to its next painted frame; and the least
// change the library can draw, one more node selected, to its next painted frame. Then the page at
// rest beside a static page. Figures are medians of a few runs; compare them run to run as
// ratios.
import { intercept, json, launchBrowser, startConsole } from "../e2e/pages/harness.mjs";

const sizes = [100, 1000, 5000];
const runs = Number(process.env.KESTRUNE_BENCH_RUNS ?? 5);
const restSeconds = Number(process.env.KESTRUNE_BENCH_REST ?? 10);
const kinds = ["container", "volume", "nomad-node", "podman-pod", "consul-service", "nomad-job"];
const filterGoal = 5; // the 5,000-resource keystroke at most this many times the 100-resource one

function snapshot(count) {
  const resources = Array.from({ length: count }, (_, i) => ({
    id: `res-${i}`, kind: kinds[i % kinds.length], label: `resource ${i}`, status: "declared", data: { index: i },
  }));
  // Twice as many edges, mostly pointing down the id order so the layout sees a graph, not a ring.
  const edges = Array.from({ length: 2 * count }, (_, i) => ({
    source: `res-${Math.floor(i / 2)}`, target: `res-${(Math.floor(i / 2) * 3 + 1 + (i % 2)) % count}`, kind: "link",
  }));
  return { mode: "fixture", resources, edges, diagnostics: [] };
}

// Marks, in page time, when the graph and the table both hold `count` entries and a frame has
// been painted since; for a keystroke, when the frame after its input has been painted; and
// counts the animation frames that reach the browser.
function probe(count) {
  const nativeFrame = window.requestAnimationFrame;
  window.__frames = 0;
  window.requestAnimationFrame = function requestAnimationFrame(callback) {
    window.__frames += 1;
    return nativeFrame.call(window, callback);
  };
  window.__afterPaint = (mark) => requestAnimationFrame(() => requestAnimationFrame(() => mark(performance.now())));
  const check = () => {
    const ready = typeof graph !== "undefined" && graph && graph.nodes().length === count &&
      document.querySelectorAll("#resources tr:not([hidden])").length === count;
    if (ready) window.__afterPaint((time) => { window.__drawn = time; });
    else requestAnimationFrame(check);
  };
  if (count > 0) addEventListener("DOMContentLoaded", () => requestAnimationFrame(check));
  document.addEventListener("keydown", (event) => { window.__keydown = event.timeStamp; }, true);
  document.addEventListener("input", () => window.__afterPaint((time) => { window.__filtered = time; }));
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${value.toFixed(1)} ms`;

// The graph has nothing left to draw once no frame has been asked for in a while.
async function rest(page) {
  for (let last = -1; ;) {
    const frames = await page.evaluate(() => window.__frames);
    if (frames === last) return;
    last = frames;
    await page.waitForTimeout(300);
  }
}

async function keystroke(page, key) {
  await page.evaluate(() => { window.__filtered = undefined; });
  await page.keyboard.press(key);
  await page.waitForFunction(() => window.__filtered !== undefined, null, { timeout: 600000 });
  const seen = await page.evaluate(() => ({
    time: window.__filtered - window.__keydown,
    rows: document.querySelectorAll("#resources tr:not([hidden])").length,
    visible: graph.nodes(":visible").length,
    count: document.getElementById("count").textContent,
  }));
  if (seen.rows !== seen.visible || seen.count !== `${seen.rows} resources`) {
    throw new Error(`views disagree after filtering: ${JSON.stringify(seen)}`);
  }
  return seen.time;
}

// The library alone hiding the nodes that the filter text hides, in one batch, and showing them
// again, each to its next painted frame.
async function libraryHideShow(page, filter) {
  const batch = (change) => page.evaluate((change) => new Promise((resolve) => {
    const began = performance.now();
    graph.batch(() => window.__nodes[change]());
    window.__afterPaint((time) => resolve(time - began));
  }), change);
  await page.evaluate((needle) => {
    window.__nodes = graph.nodes().filter((node) => !`${node.data("label")} ${node.data("kind")}`.toLowerCase().includes(needle));
  }, filter);
  const hide = await batch("hide");
  await rest(page);
  const show = await batch("show");
  await rest(page);
  return { hide, show };
}

// The least change there is: the library selecting one more node, to its next painted frame. For a
// while after any change the library draws every shown element directly instead of from its cached
// layers, so this is the floor of a keystroke that shows the whole graph again, however the
// filter hides nodes.
function librarySelect(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const began = performance.now();
    graph.nodes()[Math.floor(graph.nodes().length / 2)].select();
    window.__afterPaint((time) => resolve(time - began));
  }));
}

async function openPage(browser, base, count, body) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  await page.addInitScript(probe, count);
  await intercept(page, base, "/api/snapshot", json(body));
  for (const route of ["/api/operations", "/api/cache"]) await intercept(page, base, route, json({}));
  await page.goto(base);
  await page.waitForFunction(() => window.__drawn !== undefined, null, { timeout: 600000 });
  return { page, context };
}

async function measure(browser, base, count) {
  const body = snapshot(count);
  const figures = { drawn: [], narrow: [], widen: [], narrowAgain: [], libraryHide: [], libraryShow: [], librarySelect: [] };
  for (let run = 0; run < runs; run += 1) {
    const typed = await openPage(browser, base, count, body);
    try {
      const { page } = typed;
      figures.drawn.push(await page.evaluate(() => window.__drawn));
      await rest(page);
      await page.focus("#filter");
      figures.narrow.push(await keystroke(page, "7"));
      await rest(page);
      figures.widen.push(await keystroke(page, "Backspace"));
      await rest(page);
      figures.narrowAgain.push(await keystroke(page, "7"));
    } finally {
      await typed.context.close();
    }
    const alone = await openPage(browser, base, count, body);
    try {
      await rest(alone.page);
      const { hide, show } = await libraryHideShow(alone.page, "7");
      figures.libraryHide.push(hide);
      figures.libraryShow.push(show);
      figures.librarySelect.push(await librarySelect(alone.page));
    } finally {
      await alone.context.close();
    }
  }
  return Object.fromEntries(Object.entries(figures).map(([name, values]) => [name, median(values)]));
}

// Main-thread time and frames asked for over `restSeconds` at rest, after the page has settled.
async function atRest(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  try {
    const page = await context.newPage();
    await page.addInitScript(probe, -1);
    await page.goto(url, { waitUntil: "load" });
    await page.waitForTimeout(3000);
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
    const before = { ...(await metrics()), frames: await page.evaluate(() => window.__frames) };
    await page.waitForTimeout(restSeconds * 1000);
    const after = { ...(await metrics()), frames: await page.evaluate(() => window.__frames) };
    return {
      task: (after.TaskDuration - before.TaskDuration) * 1000 / restSeconds,
      script: (after.ScriptDuration - before.ScriptDuration) * 1000 / restSeconds,
      frames: (after.frames - before.frames) / restSeconds,
    };
  } finally {
    await context.close();
  }
}

const server = await startConsole();
const browser = await launchBrowser();
try {
  const results = new Map();
  for (const count of sizes) {
    const r = await measure(browser, server.url, count);
    results.set(count, r);
    console.log(`page/${count} resources: navigation to drawn ${ms(r.drawn)}; filter keystroke to next frame: ` +
      `narrowing ${ms(r.narrow)} (again ${ms(r.narrowAgain)}), widening ${ms(r.widen)}; ` +
      `the library alone hiding the same nodes ${ms(r.libraryHide)}, showing them ${ms(r.libraryShow)}, ` +
      `selecting one more node ${ms(r.librarySelect)}`);
  }
  const base = results.get(sizes[0]);
  for (const count of sizes.slice(1)) {
    const r = results.get(count);
    const times = (value) => `x${(value / base.narrow).toFixed(2)}`;
    console.log(`page/${count} vs ${sizes[0]} (the ${sizes[0]}-resource narrowing keystroke): drawn ` +
      `x${(r.drawn / base.drawn).toFixed(2)} (resources x${count / sizes[0]}), narrowing ${times(r.narrow)}, ` +
      `widening ${times(r.widen)}; the library alone: hiding ${times(r.libraryHide)}, showing ${times(r.libraryShow)}, ` +
      `selecting one more node ${times(r.librarySelect)}; ` +
      `the page's own share of the narrowing ${ms(r.narrow - r.libraryHide)}`);
  }
  const largest = results.get(sizes[sizes.length - 1]);
  const ratio = largest.narrow / base.narrow;
  console.log(`goal drawn growth at most x60: ${largest.drawn / base.drawn <= 60 ? "met" : "missed"}; ` +
    `goal filter keystroke at ${sizes[sizes.length - 1]} at most x${filterGoal} the ${sizes[0]} case: ` +
    `x${ratio.toFixed(2)} ${ratio <= filterGoal ? "met" : "missed"}, widening ` +
    `x${(largest.widen / base.narrow).toFixed(2)} ${largest.widen / base.narrow <= filterGoal ? "met" : "missed"} ` +
    `(floor, the library's own hide: x${(largest.libraryHide / base.narrow).toFixed(2)}, its own show: ` +
    `x${(largest.libraryShow / base.narrow).toFixed(2)}, any change at all (one more node selected): ` +
    `x${(largest.librarySelect / base.narrow).toFixed(2)})`);

  const console_ = await atRest(browser, server.url);
  const still = await atRest(browser, new URL("/blueprint", server.url).href);
  console.log(`page at rest over ${restSeconds} s: console (sample) main thread ${console_.task.toFixed(2)} ms/s, ` +
    `script ${console_.script.toFixed(2)} ms/s, ${console_.frames.toFixed(1)} frames/s; static page ` +
    `${still.task.toFixed(2)} ms/s, script ${still.script.toFixed(2)} ms/s, ${still.frames.toFixed(1)} frames/s`);
} finally {
  await browser.close();
  await server.stop();
}
