// The refresh against answers the sample cannot give: failures, empty, odd, hostile and large
// snapshots, receipts and cache answers. The console routes are replaced by request interception.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { bare, fails, intercept, json, openConsole, refreshAgain, resource, startAll, text, views } from "./harness.mjs";

let env;
before(async () => { env = await startAll(); });
after(() => env?.stop());

const snap = (resources, edges = [], { mode = "fixture", diagnostics = [] } = {}) => ({ mode, resources, edges, diagnostics });
const statusOf = (workspaceId = "fixture-unenrolled") => json({ mode: "fixture", workspace_id: workspaceId });

const small = snap(
  [resource("pod", "podman-pod", "Pod"), resource("app", "container", "app"), resource("node", "nomad-node", "Node one")],
  [{ source: "node", target: "pod", kind: "placement" }, { source: "pod", target: "app", kind: "contains" }],
  { diagnostics: ["first note", "second note"] },
);

// Routes that answer like a healthy sample console, overridden per case.
const routes = (overrides = {}) => ({
  "/api/snapshot": json(small),
  "/api/status": statusOf(),
  "/api/operations": json({ mode: "fixture", receipts: [] }),
  "/api/cache": json({ mode: "fixture", partitions: [] }),
  ...overrides,
});

const disconnected = (message) => `Disconnected: ${message}. Last snapshot is retained; refresh to retry.`;

test("a refresh that fails shows why and keeps what was drawn", async () => {
  const cases = [
    { name: "snapshot 503", overrides: { "/api/snapshot": bare(503) }, message: "Inventory unavailable" },
    { name: "status 500", overrides: { "/api/status": bare(500) }, message: "Inventory unavailable" },
    { name: "snapshot unreachable", overrides: { "/api/snapshot": fails }, message: "Failed to fetch" },
    { name: "receipts unreachable", overrides: { "/api/operations": fails }, message: "Failed to fetch" },
    { name: "JSON that is no snapshot", overrides: { "/api/snapshot": json({ resources: "none" }) }, message: "Inventory unavailable" },
    { name: "snapshot null", overrides: { "/api/snapshot": json(null) }, message: "Inventory unavailable" },
  ];
  for (const { name, overrides, message } of cases) {
    // First load: the failure meets an untouched page.
    const first = await openConsole(env.browser, env.url, { routes: routes(overrides) });
    try {
      assert.equal(await text(first.page, "notice"), disconnected(message), name);
      assert.equal(await text(first.page, "mode"), "DISCONNECTED", name);
      assert.equal(await text(first.page, "nodes"), "—", name);
      assert.equal(await first.page.evaluate(() => document.getElementById("refresh").disabled), false, name);
      assert.deepEqual(first.problems, [], name);
    } finally {
      await first.close();
    }

    // Later refresh: the views drawn before stay as they were.
    const later = await openConsole(env.browser, env.url, { routes: routes() });
    try {
      const drawn = await views(later.page);
      // A later route takes precedence over the one given at open.
      for (const [pathname, answer] of Object.entries(overrides)) await intercept(later.page, env.url, pathname, answer);
      await refreshAgain(later.page);
      assert.equal(await text(later.page, "notice"), disconnected(message), name);
      assert.equal(await text(later.page, "mode"), "DISCONNECTED", name);
      assert.deepEqual(await views(later.page), drawn, name);
      assert.equal(await text(later.page, "nodes"), "1", name);
      // The retained snapshot still answers the filter.
      await later.page.fill("#filter", "app");
      assert.deepEqual((await views(later.page)).rows, [["app", "container", "declared"]], name);
      assert.deepEqual(later.problems, [], name);
    } finally {
      await later.close();
    }
  }
});

test("a body that is not JSON ends the refresh with the parser's message", async () => {
  const { page, problems, close } = await openConsole(env.browser, env.url, {
    routes: routes({ "/api/snapshot": { status: 200, contentType: "application/json", body: "<html>oops" } }),
  });
  try {
    const notice = await text(page, "notice");
    assert.match(notice, /^Disconnected: .*JSON.*\. Last snapshot is retained; refresh to retry\.$/);
    assert.equal(await text(page, "mode"), "DISCONNECTED");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the pill and the notice follow the snapshot mode, the workspace id and the diagnostics", async () => {
  const cases = [
    { mode: "fixture", id: "fixture-unenrolled", pill: "FIXTURE · fixture-unenrolled",
      notice: "Fixture preview. Counts and placement are simulated; pod/container definitions come from Marrowgleam sources. first note second note" },
    { mode: "live-read", id: "0f8fad5b-d9cb-469f-a165-70867728950e", pill: "LIVE-READ · 0f8fad5b-d9cb-469f",
      notice: "Live scheduler reads. Source declarations do not prove Podman health. first note second note" },
  ];
  for (const { mode, id, pill, notice } of cases) {
    const { page, close } = await openConsole(env.browser, env.url, {
      routes: routes({ "/api/snapshot": json({ ...small, mode }), "/api/status": statusOf(id) }),
    });
    try {
      assert.equal(await text(page, "mode"), pill);
      assert.equal(await text(page, "notice"), notice);
    } finally {
      await close();
    }
  }
});

test("an empty snapshot shows zero counts, an empty table, the panes' empty texts and selects nothing", async () => {
  for (const [mode, paneText] of [
    ["fixture", "No sample resources in this pane."],
    ["live-read", "No resources returned. Check observation diagnostics below."],
  ]) {
    const { page, problems, close } = await openConsole(env.browser, env.url, {
      routes: routes({ "/api/snapshot": json(snap([], [], { mode })) }),
    });
    try {
      for (const id of ["nodes", "workload-count", "services"]) assert.equal(await text(page, id), "0");
      const seen = await views(page);
      assert.deepEqual(seen.rows, []);
      assert.equal(seen.count, "0 resources");
      assert.deepEqual(seen.graph.nodes, []);
      for (const pane of ["systemctl", "nomad", "consul"]) {
        const cells = await page.$$eval(`#${pane}-inventory tbody td`, (all) => all.map((cell) => [cell.textContent, cell.colSpan]));
        assert.deepEqual(cells, [[paneText, 4]], `${mode} ${pane}`);
      }
      assert.equal(await text(page, "detail-name"), "Marrowgleam");
      assert.equal(await text(page, "details"), "Select a node or use the resource table below.");
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  }
});

test("only edges whose two ends exist are drawn, numbered without gaps", async () => {
  const snapshot = snap(
    [resource("a", "container"), resource("b", "volume"), resource("c", "nomad-node")],
    [
      { source: "a", target: "b", kind: "mounts" },
      { source: "a", target: "gone", kind: "mounts" },
      { source: "gone", target: "c", kind: "placement" },
      { source: "c", target: "a", kind: "placement" },
      { source: "b", target: "b", kind: "self" },
    ],
  );
  const { page, problems, close } = await openConsole(env.browser, env.url, { routes: routes({ "/api/snapshot": json(snapshot) }) });
  try {
    assert.deepEqual((await views(page)).graph.edges, [
      { id: "edge-0", source: "a", target: "b" },
      { id: "edge-1", source: "c", target: "a" },
      { id: "edge-2", source: "b", target: "b" },
    ]);
    const kinds = await page.evaluate(() => graph.edges().map((edge) => edge.data("kind")));
    assert.deepEqual(kinds, ["mounts", "placement", "self"]);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("labels, ids and kinds holding markup are shown as text and never run", async () => {
  const evil = '<img src=x onerror="window.__ran=1">';
  const script = "<script>window.__ran=1</script>";
  const snapshot = snap(
    [
      resource(`id-${evil}`, "container", evil, script, { scope: evil }),
      resource(`#x.y > [z]`, `kind ${script}`, "quoted \"label\" & 'apostrophe'", "declared", { namespace: script }),
    ],
    [{ source: `id-${evil}`, target: "#x.y > [z]", kind: evil }],
    { diagnostics: [evil] },
  );
  const { page, problems, close } = await openConsole(env.browser, env.url, {
    routes: routes({ "/api/snapshot": json(snapshot), "/api/status": statusOf(script) }),
  });
  try {
    const seen = await views(page);
    assert.deepEqual(seen.rows, [[evil, "container", script], ["quoted \"label\" & 'apostrophe'", `kind ${script}`, "declared"]]);
    assert.deepEqual(seen.graph.nodes, [`id-${evil}`, "#x.y > [z]"]);
    assert.equal(seen.graph.edges.length, 1);
    assert.equal(await text(page, "detail-name"), evil);
    assert.match(await text(page, "notice"), /<img src=x onerror="window.__ran=1">$/);
    assert.equal(await page.$$eval("#systemctl-inventory td", (cells) => cells[3].textContent), evil);
    // Selecting the node with a selector-like id goes by id, not by a parsed selector.
    await page.click('nav [data-view="workloads"]');
    await page.getByRole("button", { name: "Inspect quoted" }).click();
    assert.deepEqual((await views(page)).graph.selected, ["#x.y > [z]"]);
    const injected = await page.evaluate(() => ({
      ran: window.__ran,
      markup: document.querySelectorAll("main img, main script, #resources *:not(tr):not(td):not(button)").length,
    }));
    assert.deepEqual(injected, { ran: undefined, markup: 0 });
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("details show kind, status and then the data, where data's own kind or status wins in place", async () => {
  const snapshot = snap([resource("x", "container", "x", "running", { image: "a", status: "from data", kind: "inner", z: [1] })]);
  const { page, close } = await openConsole(env.browser, env.url, { routes: routes({ "/api/snapshot": json(snapshot) }) });
  try {
    assert.equal(await text(page, "details"),
      JSON.stringify({ kind: "inner", status: "from data", image: "a", z: [1] }, null, 2));
  } finally {
    await close();
  }
});

test("the runtime panes list their kinds in snapshot order with the scope or owner", async () => {
  const snapshot = snap(
    [
      resource("j1", "nomad-job", "web", "running", { namespace: "prod", region: "eu" }),
      resource("u1", "systemd-unit", "sshd.service", "active", { scope: "system" }),
      resource("v1", "volume", "data"),
      resource("s1", "consul-service", "api", "passing", { owner: "team-a" }),
      resource("n1", "nomad-node", "node-1", "ready", { namespace: "default" }),
      resource("r1", "fabio-route", "/api", "observed"),
      resource("c1", "container", "worker", "running", { scope: "", owner: "quadlet" }),
      resource("p1", "podman-pod", "pod", "running"),
      resource("a1", "nomad-allocation", "web.0", "running", { namespace: "", scope: "batch" }),
    ],
    [],
    { mode: "live-read", diagnostics: ["Consul catalog unavailable"] },
  );
  const { page, problems, close } = await openConsole(env.browser, env.url, { routes: routes({ "/api/snapshot": json(snapshot) }) });
  try {
    const table = (pane) => page.$$eval(`#${pane}-inventory tr`, (rows) => rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
    const header = ["Resource", "Kind", "Status", "Scope / owner"];
    assert.deepEqual(await table("systemctl"), [
      header,
      ["sshd.service", "systemd-unit", "active", "system"],
      ["worker", "container", "running", "quadlet"],
      ["pod", "podman-pod", "running", "live-read"],
    ]);
    assert.deepEqual(await table("nomad"), [
      header,
      ["web", "nomad-job", "running", "eu / prod"],
      ["node-1", "nomad-node", "ready", "global / default"],
      ["web.0", "nomad-allocation", "running", "batch"],
    ]);
    assert.deepEqual(await table("consul"), [
      header,
      ["api", "consul-service", "passing", "team-a"],
      ["/api", "fabio-route", "observed", "live-read"],
    ]);
    const observations = JSON.parse(await text(page, "consul-observations"));
    assert.deepEqual(observations, {
      mode: "live-read",
      resources: [snapshot.resources[3], snapshot.resources[5]],
      diagnostics: ["Consul catalog unavailable"],
    });
    assert.equal(await text(page, "nomad-observations"), JSON.stringify({
      mode: "live-read", resources: [snapshot.resources[0], snapshot.resources[4], snapshot.resources[8]],
      diagnostics: snapshot.diagnostics,
    }, null, 2));
    // Volumes stay out of every pane but are in the table.
    assert.ok((await views(page)).rows.some((row) => row[1] === "volume"));
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("receipts and cache panes show the routes' answers, or their own texts when those fail", async () => {
  const submit = { artifact: "a", at: 3, id: "1", identity: "i", operation: "nomad-submit", scope: "s", state: "done", target: "t" };
  const restart = { ...submit, at: 2, id: "2", operation: "quadlet-restart" };
  const cache = { mode: "observed", partitions: [{ key: "nomad", fresh: true }] };
  const cases = [
    {
      name: "both answer",
      overrides: { "/api/operations": json({ mode: "observed", receipts: [submit, restart] }), "/api/cache": json(cache) },
      all: { mode: "observed", receipts: [submit, restart] },
      nomad: { mode: "observed", receipts: [submit] },
      cache: JSON.stringify(cache, null, 2),
    },
    {
      name: "both fail",
      overrides: { "/api/operations": bare(503), "/api/cache": bare(503) },
      all: { error: "Receipts unavailable" },
      nomad: { error: "Receipts unavailable", receipts: [] },
      cache: "Cache unavailable",
    },
    {
      name: "receipts forbidden, no submissions",
      overrides: { "/api/operations": bare(403), "/api/cache": json({ mode: "fixture", partitions: [] }) },
      all: { error: "Receipts unavailable" },
      nomad: { error: "Receipts unavailable", receipts: [] },
      cache: JSON.stringify({ mode: "fixture", partitions: [] }, null, 2),
    },
    {
      name: "only other operations",
      overrides: { "/api/operations": json({ mode: "observed", receipts: [restart] }) },
      all: { mode: "observed", receipts: [restart] },
      nomad: { mode: "observed", receipts: [] },
      cache: JSON.stringify({ mode: "fixture", partitions: [] }, null, 2),
    },
  ];
  for (const { name, overrides, all, nomad, cache: cacheText } of cases) {
    const { page, problems, close } = await openConsole(env.browser, env.url, { routes: routes(overrides) });
    try {
      assert.equal(await text(page, "operation-receipts"), JSON.stringify(all, null, 2), name);
      assert.equal(await text(page, "nomad-receipts"), JSON.stringify(nomad, null, 2), name);
      assert.equal(await text(page, "nomad-cache"), cacheText, name);
      // Neither failure fails the refresh.
      assert.equal(await text(page, "mode"), "FIXTURE · fixture-unenrolled", name);
      assert.deepEqual(problems, [], name);
    } finally {
      await close();
    }
  }
});

test("the requests go out in three steps: snapshot and status together, then receipts, then cache", async () => {
  const answered = new Set();
  const order = [];
  const hold = (name, answer, needs) => async (route) => {
    order.push({ name, after: needs.filter((need) => answered.has(need)) });
    await route.fulfill(answer);
    answered.add(name);
  };
  let releaseSnapshot;
  const snapshotHeld = new Promise((resolve) => { releaseSnapshot = resolve; });
  const { page, problems, close } = await openConsole(env.browser, env.url, {
    settle: false,
    routes: routes({
      "/api/snapshot": async (route) => {
        order.push({ name: "snapshot", after: [] });
        await snapshotHeld;
        await route.fulfill(json(small));
        answered.add("snapshot");
      },
      "/api/status": async (route) => {
        order.push({ name: "status", after: [] });
        releaseSnapshot(); // the snapshot answers only once the status request has gone out too
        await route.fulfill(statusOf());
        answered.add("status");
      },
      "/api/operations": hold("operations", json({ mode: "fixture", receipts: [] }), ["snapshot", "status"]),
      "/api/cache": hold("cache", json({ mode: "fixture", partitions: [] }), ["snapshot", "status", "operations"]),
    }),
  });
  try {
    await page.waitForFunction(() => !document.getElementById("refresh").disabled && document.getElementById("nodes").textContent === "1");
    assert.deepEqual(order.slice(2), [
      { name: "operations", after: ["snapshot", "status"] },
      { name: "cache", after: ["snapshot", "status", "operations"] },
    ]);
    assert.deepEqual(order.slice(0, 2).map((step) => step.name).sort(), ["snapshot", "status"]);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the refresh button is disabled while a refresh runs", async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const { page, close } = await openConsole(env.browser, env.url, { routes: routes() });
  try {
    await intercept(page, env.url, "/api/snapshot", async (route) => {
      await held;
      await route.fulfill(json(small));
    });
    await page.click("#refresh");
    assert.equal(await page.evaluate(() => document.getElementById("refresh").disabled), true);
    release();
    await page.waitForFunction(() => !document.getElementById("refresh").disabled);
  } finally {
    release();
    await close();
  }
});

test("a resource id given twice is drawn once and listed twice", async () => {
  const snapshot = snap([resource("same", "container", "first"), resource("same", "volume", "second"), resource("other", "volume")],
    [{ source: "same", target: "other", kind: "mounts" }]);
  const { page, problems, close } = await openConsole(env.browser, env.url, { routes: routes({ "/api/snapshot": json(snapshot) }) });
  try {
    const seen = await views(page);
    assert.deepEqual(seen.graph.nodes, ["same", "other"]);
    assert.deepEqual(seen.rows.map((row) => row[0]), ["first", "second", "other"]);
    assert.equal(await text(page, "mode"), "FIXTURE · fixture-unenrolled");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a large snapshot is drawn whole and filtered in both views", async () => {
  const kinds = ["nomad-node", "container", "consul-service", "volume", "podman-pod"];
  const resources = Array.from({ length: 1500 }, (_, i) => resource(`r${i}`, kinds[i % kinds.length], `res ${i}`));
  const edges = Array.from({ length: 3000 }, (_, i) => ({ source: `r${i % 1500}`, target: `r${(i * 7 + 1) % 1500}`, kind: "link" }));
  const { page, problems, close } = await openConsole(env.browser, env.url, { routes: routes({ "/api/snapshot": json(snap(resources, edges)) }) });
  try {
    for (const id of ["nodes", "workload-count", "services"]) assert.equal(await text(page, id), "300");
    const seen = await views(page);
    assert.equal(seen.graph.nodes.length, 1500);
    assert.equal(seen.graph.edges.length, 3000);
    assert.equal(seen.rows.length, 1500);
    await page.fill("#filter", "res 149");
    const narrowed = await views(page);
    const want = resources.filter((r) => r.label.includes("res 149")).map((r) => r.id);
    assert.deepEqual(narrowed.rows.map((row) => row[0]), want.map((id) => `res ${id.slice(1)}`));
    assert.deepEqual(narrowed.graph.visible, want);
    assert.equal(narrowed.count, `${want.length} resources`);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a refresh with another snapshot replaces the rows and filters them by the typed text", async () => {
  const first = snap([resource("a", "container", "alpha"), resource("b", "volume", "beta"), resource("c", "container", "gamma")]);
  const second = snap([resource("d", "volume", "delta"), resource("e", "container", "alphabet")]);
  let answer = first;
  const { page, problems, close } = await openConsole(env.browser, env.url, {
    routes: routes({ "/api/snapshot": (route) => route.fulfill(json(answer)) }),
  });
  try {
    await page.fill("#filter", "alpha");
    assert.deepEqual((await views(page)).rows.map((row) => row[0]), ["alpha"]);
    answer = second;
    await refreshAgain(page);
    const seen = await views(page);
    assert.deepEqual(seen.rows.map((row) => row[0]), ["alphabet"]);
    assert.equal(seen.count, "1 resources");
    assert.deepEqual(seen.graph.visible, ["e"]);
    // Nothing of the first snapshot is left in the table, shown or not.
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#resources tr")].map((row) => row.cells[0].textContent)),
      ["delta", "alphabet"]);
    await page.fill("#filter", "");
    assert.deepEqual((await views(page)).rows.map((row) => row[0]), ["delta", "alphabet"]);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
