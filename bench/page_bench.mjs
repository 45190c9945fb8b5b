// Console page in chromium: navigation to the drawn graph and table, and a filter keystroke to both
// views updated, for snapshots of 100, 1,000 and 5,000 resources with twice as many edges.
// Figures are medians of a few runs; compare them run to run as ratios.
import { intercept, json, launchBrowser, startConsole } from "../e2e/pages/harness.mjs";

const sizes = [100, 1000, 5000];
const runs = Number(process.env.KESTRUNE_BENCH_RUNS ?? 5);
const kinds = ["container", "volume", "nomad-node", "podman-pod", "consul-service", "nomad-job"];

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
// been painted since; and, for the keystroke, when both views changed and a frame followed.
function probe(count) {
  const afterPaint = (mark) => requestAnimationFrame(() => requestAnimationFrame(() => mark(performance.now())));
  const check = () => {
    const ready = typeof graph !== "undefined" && graph && graph.nodes().length === count &&
      document.querySelectorAll("#resources tr").length === count;
    if (ready) afterPaint((time) => { window.__drawn = time; });
    else requestAnimationFrame(check);
  };
  addEventListener("DOMContentLoaded", () => requestAnimationFrame(check));
  document.addEventListener("keydown", (event) => { window.__keydown = event.timeStamp; }, true);
  document.addEventListener("input", () => afterPaint((time) => { window.__filtered = time; }));
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function measure(browser, base, count) {
  const body = snapshot(count);
  const drawn = [];
  const filtered = [];
  for (let run = 0; run < runs; run += 1) {
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    await page.addInitScript(probe, count);
    await intercept(page, base, "/api/snapshot", json(body));
    for (const route of ["/api/operations", "/api/cache"]) await intercept(page, base, route, json({}));
    await page.goto(base);
    await page.waitForFunction(() => window.__drawn !== undefined, null, { timeout: 600000 });
    drawn.push(await page.evaluate(() => window.__drawn));

    await page.focus("#filter");
    await page.keyboard.press("7");
    await page.waitForFunction(() => window.__filtered !== undefined);
    const check = await page.evaluate(() => ({
      time: window.__filtered - window.__keydown,
      rows: document.querySelectorAll("#resources tr").length,
      visible: graph.nodes(":visible").length,
    }));
    if (check.rows !== check.visible) throw new Error(`views disagree after filtering: ${JSON.stringify(check)}`);
    filtered.push(check.time);
    await context.close();
  }
  return { drawn: median(drawn), filtered: median(filtered) };
}

const server = await startConsole();
const browser = await launchBrowser();
try {
  const results = new Map();
  for (const count of sizes) {
    const result = await measure(browser, server.url, count);
    results.set(count, result);
    console.log(`page/${count} resources: navigation to drawn ${result.drawn.toFixed(1)} ms, ` +
      `filter keystroke to both views ${result.filtered.toFixed(1)} ms`);
  }
  const base = results.get(sizes[0]);
  for (const count of sizes.slice(1)) {
    const result = results.get(count);
    console.log(`page/${count} vs ${sizes[0]}: drawn x${(result.drawn / base.drawn).toFixed(2)} ` +
      `(resources x${count / sizes[0]}), filter +${(result.filtered - base.filtered).toFixed(1)} ms ` +
      `(${((result.filtered - base.filtered) / (1000 / 60)).toFixed(2)} frames at 60 Hz)`);
  }
  const largest = results.get(sizes[sizes.length - 1]);
  console.log(`goal drawn growth at most x60: ${largest.drawn / base.drawn <= 60 ? "met" : "missed"}; ` +
    `goal filter within two frames: ${largest.filtered - base.filtered <= 2000 / 60 ? "met" : "missed"}`);
} finally {
  await browser.close();
  await server.stop();
}
