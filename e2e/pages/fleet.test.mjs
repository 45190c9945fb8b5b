// The console page on the bundled sample, as the development console serves it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { build, openConsole, refreshAgain, startAll, text, top, views } from "./harness.mjs";

let env;
let sample;
let status;

before(async () => {
  env = await startAll();
  const api = async (route) => (await fetch(new URL(route, env.url))).json();
  sample = await api("/api/snapshot");
  status = await api("/api/status");
});
after(() => env?.stop());

const fixtureNotice =
  "Fixture preview. Counts and placement are simulated; pod/container definitions come from Marrowgleam sources.";

test("before the script runs the page shows the topology view and its waiting texts", async () => {
  const { page, close } = await openConsole(env.browser, env.url, { script: false });
  try {
    const shown = await page.evaluate(() =>
      [...document.querySelectorAll("[data-page]")].filter((section) => section.checkVisibility())
        .map((section) => section.dataset.page));
    assert.deepEqual(shown, ["topology", "topology"]);
    assert.equal(await text(page, "mode"), "Connecting…");
    assert.equal(await text(page, "notice"), "Loading source declarations…");
    for (const id of ["nodes", "workload-count", "services"]) assert.equal(await text(page, id), "—");
    assert.equal(await page.title(), "Zanthex Kestrune · Home console");
  } finally {
    await close();
  }
});

test("the sample is drawn: summary, pill, notice, graph, table and the first resource selected", async () => {
  const { page, problems, close } = await openConsole(env.browser, env.url);
  try {
    const countOf = (kind) => String(sample.resources.filter((resource) => resource.kind === kind).length);
    assert.equal(await text(page, "nodes"), countOf("nomad-node"));
    assert.equal(await text(page, "workload-count"), countOf("container"));
    assert.equal(await text(page, "services"), countOf("consul-service"));
    assert.equal(await text(page, "mode"), `FIXTURE · ${status.workspace_id.slice(0, 18)}`);
    assert.equal(await text(page, "notice"), [fixtureNotice, ...sample.diagnostics].join(" "));

    const ids = new Set(sample.resources.map((resource) => resource.id));
    const drawnEdges = sample.edges.filter((edge) => ids.has(edge.source) && ids.has(edge.target));
    const seen = await views(page);
    assert.deepEqual(seen.graph.nodes, sample.resources.map((resource) => resource.id));
    assert.deepEqual(seen.graph.edges, drawnEdges.map((edge, i) => ({ id: `edge-${i}`, source: edge.source, target: edge.target })));
    assert.deepEqual(seen.rows, sample.resources.map((resource) => [resource.label, resource.kind, resource.status]));
    assert.equal(seen.count, `${sample.resources.length} resources`);

    const first = sample.resources[0];
    assert.deepEqual(seen.graph.selected, [first.id]);
    assert.equal(await text(page, "detail-name"), first.label);
    assert.deepEqual(JSON.parse(await text(page, "details")), { kind: first.kind, status: first.status, ...first.data });
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the filter narrows the graph and the table by name or kind, case-insensitively", async () => {
  const { page, problems, close } = await openConsole(env.browser, env.url);
  const cases = [
    { filter: "podman", labels: ["Marrowgleam"] },
    { filter: "VOLUME", labels: ["workspace", "cache"] },
    { filter: "er con", labels: ["worker"] }, // across the space between label and kind
    { filter: "workspace", labels: ["workspace", "workspace"] },
    { filter: "no such thing", labels: [] },
    { filter: "", labels: sample.resources.map((resource) => resource.label) },
  ];
  try {
    for (const { filter, labels } of cases) {
      await page.fill("#filter", filter);
      const seen = await views(page);
      assert.deepEqual(seen.rows.map((row) => row[0]), labels, filter);
      assert.equal(seen.count, `${labels.length} resources`, filter);
      const shownIds = sample.resources
        .filter((resource) => `${resource.label} ${resource.kind}`.toLowerCase().includes(filter.toLowerCase()))
        .map((resource) => resource.id);
      assert.deepEqual(seen.graph.visible, shownIds, filter);
      const shown = new Set(shownIds);
      const edges = sample.edges.filter((edge) => shown.has(edge.source) && shown.has(edge.target));
      assert.equal(seen.graph.visibleEdges, edges.length, filter);
    }
    // A refresh keeps the filter that is typed in.
    await page.fill("#filter", "volume");
    await refreshAgain(page);
    const seen = await views(page);
    assert.deepEqual(seen.rows.map((row) => row[0]), ["workspace", "cache"]);
    assert.equal(seen.graph.visible.length, 2);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the resource table is usable from the keyboard", async () => {
  const { page, problems, close } = await openConsole(env.browser, env.url, { hash: "#workloads" });
  try {
    await page.getByRole("button", { name: "Add client · Consul" }).focus();
    await page.keyboard.press("Tab");
    const focused = await page.evaluate(() => document.activeElement.getAttribute("aria-label"));
    assert.equal(focused, `Inspect ${sample.resources[0].label}`);

    const unique = (resource) => sample.resources.filter((other) => other.label === resource.label).length === 1;
    const target = sample.resources.find((resource) => resource.kind === "container" && unique(resource));
    await page.getByRole("button", { name: `Inspect ${target.label}`, exact: true }).focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => location.hash === "#topology");
    await page.waitForFunction(() => !document.querySelector('[data-page="topology"]').hidden);
    assert.equal(await text(page, "detail-name"), target.label);
    assert.deepEqual((await views(page)).graph.selected, [target.id]);

    await page.goto(new URL("#workloads", env.url).href);
    const volume = sample.resources.find((resource) => resource.kind === "volume" && unique(resource));
    await page.getByRole("button", { name: `Inspect ${volume.label}`, exact: true }).focus();
    await page.keyboard.press("Space");
    await page.waitForFunction(() => location.hash === "#topology");
    assert.deepEqual(JSON.parse(await text(page, "details")), { kind: "volume", status: volume.status, ...volume.data });
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("tapping a graph node shows that resource", async () => {
  const { page, problems, close } = await openConsole(env.browser, env.url);
  try {
    const target = sample.resources[sample.resources.length - 1];
    await page.waitForFunction(() => graph && graph.nodes().length > 0);
    const point = await page.evaluate((id) => {
      const box = document.getElementById("graph").getBoundingClientRect();
      const position = graph.getElementById(id).renderedPosition();
      return { x: box.left + position.x, y: box.top + position.y };
    }, target.id);
    await page.mouse.click(point.x, point.y);
    await page.waitForFunction((label) => document.getElementById("detail-name").textContent === label, target.label);
    assert.deepEqual((await views(page)).graph.selected, [target.id]);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a second refresh rebuilds the views instead of adding to them", async () => {
  const { page, problems, close } = await openConsole(env.browser, env.url);
  try {
    const before = await views(page);
    await page.evaluate(() => { window.__firstGraph = graph; });
    await refreshAgain(page);
    const seen = await views(page);
    assert.deepEqual(seen, before);
    assert.equal(await page.evaluate(() => window.__firstGraph !== graph && window.__firstGraph.destroyed()), true);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#nomad-inventory table").length), 1);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

// Counts the animation frames that reach the browser. With `library` the page cannot replace
// the browser's frame function, so the graph library schedules its own frames as it was written to.
const frameCounter = ({ library }) => {
  const native = window.requestAnimationFrame;
  window.__frames = 0;
  const counting = function requestAnimationFrame(callback) {
    window.__frames += 1;
    return native.call(window, callback);
  };
  if (library) Object.defineProperty(window, "requestAnimationFrame", { configurable: true, get: () => counting, set() {} });
  else window.requestAnimationFrame = counting;
};

// The graph's picture once two pictures in a row agree.
async function stillGraph(page) {
  let last = await page.locator("#graph").screenshot();
  for (;;) {
    await page.waitForTimeout(150);
    const next = await page.locator("#graph").screenshot();
    if (next.equals(last)) return next;
    last = next;
  }
}

test("at rest the graph asks for no frames, yet draws every change", async () => {
  const gated = await openConsole(env.browser, env.url, { init: [frameCounter, { library: false }] });
  const free = await openConsole(env.browser, env.url, { init: [frameCounter, { library: true }] });
  // The fewest frames asked for in a second, over a few seconds once the picture is still: the
  // library may finish texture work for a moment after the last change.
  const framesAtRest = async (page, seconds = 8) => {
    await stillGraph(page);
    let fewest = Infinity;
    for (let second = 0; second < seconds && fewest > 0; second += 1) {
      const before = await page.evaluate(() => window.__frames);
      await page.waitForTimeout(1000);
      fewest = Math.min(fewest, (await page.evaluate(() => window.__frames)) - before);
    }
    return fewest;
  };
  const page = gated.page;
  const target = sample.resources[sample.resources.length - 1];
  // Each step changes the picture: a tap selects, the filter hides and shows nodes, the wheel
  // zooms, a narrower window resizes the graph, and a return to the view fits it again.
  const steps = [
    ["tap", async () => {
      const point = await page.evaluate((id) => {
        const box = document.getElementById("graph").getBoundingClientRect();
        const position = graph.getElementById(id).renderedPosition();
        return { x: box.left + position.x, y: box.top + position.y };
      }, target.id);
      await page.mouse.click(point.x, point.y);
    }],
    ["filter", () => page.fill("#filter", "volume")],
    ["filter cleared", () => page.fill("#filter", "")],
    ["wheel", async () => {
      const box = await page.locator("#graph").boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, -400);
    }],
    ["resize", () => page.setViewportSize({ width: 1200, height: 1000 })],
    ["view again", async () => {
      await page.evaluate(() => { location.hash = "#workloads"; });
      await page.evaluate(() => { location.hash = "#topology"; });
    }],
  ];
  try {
    assert.ok(await framesAtRest(free.page, 1) > 0, "the library by itself asks for frames at rest");
    assert.equal(await framesAtRest(page), 0, "frames asked for at rest");
    let previous = await stillGraph(page);
    for (const [name, step] of steps) {
      await step();
      const picture = await stillGraph(page);
      assert.ok(!picture.equals(previous), `${name}: the graph was not drawn again`);
      previous = picture;
    }
    assert.equal(await text(page, "detail-name"), target.label);
    assert.equal(await framesAtRest(page), 0, "frames asked for at rest after the changes");
    assert.deepEqual([...gated.problems, ...free.problems], []);
  } finally {
    await gated.close();
    await free.close();
  }
});

test("screenshot of the console on the sample", async () => {
  const { page, problems, close } = await openConsole(env.browser, env.url, { viewport: { width: 1440, height: 1100 } });
  try {
    await page.waitForFunction(() => graph && graph.nodes().length > 0);
    // Let the graph's first frame land before the picture is taken.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const file = process.env.KESTRUNE_SCREENSHOT === "docs"
      ? path.join(top, "docs", "console.png")
      : path.join(build, "e2e", "console.png");
    await fs.mkdir(path.dirname(file), { recursive: true });
    await page.screenshot({ path: file });
    assert.ok((await fs.stat(file)).size > 10000);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
