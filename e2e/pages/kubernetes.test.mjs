// The Kubernetes view: the form's read, its answers and the Job topology drawn from them.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { bare, fails, intercept, json, openConsole, startAll, text } from "./harness.mjs";

let env;
before(async () => { env = await startAll(); });
after(() => env?.stop());

const pod = (name, job, phase = "Running", node = "worker-1") =>
  ({ ...(job ? { job } : {}), name, namespace: "batch", node, phase });

const result = (pods, truncated = false) => ({ context: "dev", mode: "live-read", namespace: "batch", pods, truncated });

// Submits the form with the given fields and waits for the read to finish.
async function inspect(page, { context = "dev", namespace = "batch" } = {}) {
  await page.fill('#kube-form [name="context"]', context);
  await page.fill('#kube-form [name="namespace"]', namespace);
  await page.click("#kube-form button");
  await page.waitForFunction(() =>
    !document.querySelector("#kube-form button").disabled &&
    document.getElementById("kube-result").textContent !== "Reading selected cluster…");
}

// The drawn topology as text: scope line, then per card the title and its pods' two lines.
function topology(page) {
  return page.evaluate(() => ({
    shown: !document.getElementById("kube-topology").hidden,
    scope: document.getElementById("kube-topology-scope").textContent,
    cards: [...document.querySelectorAll("#kube-job-clusters article.kube-job-cluster")].map((card) => ({
      title: card.querySelector("h4").textContent,
      note: card.querySelector("small").textContent,
      pods: [...card.querySelectorAll("li")].map((item) => [item.querySelector("strong").textContent, item.querySelector("span").textContent]),
    })),
    empty: document.getElementById("kube-job-clusters").textContent,
  }));
}

test("a successful read groups Job pods into cards and shows the raw result", async () => {
  const web = { name: "web-batch", uid: "u-1" };
  const answer = result([
    pod("web-batch-a", web),
    pod("bare", undefined),
    pod("nameless-a", { name: "nameless", uid: "" }, "", null),
    pod("web-batch-b", web, null, ""),
    // Same name, other uid: another run of the job, another card.
    pod("web-batch-c", { name: "web-batch", uid: "u-2" }, "Pending"),
    pod("nameless-b", { name: "nameless", uid: "" }, "Succeeded", "worker-2"),
  ], true);
  let query;
  const { page, problems, close } = await openConsole(env.browser, env.url, {
    hash: "#kubernetes",
    routes: { "/api/kubernetes": (route, request) => { query = new URL(request.url()).search; return route.fulfill(json(answer)); } },
  });
  try {
    await inspect(page, { context: "dev cluster/ä", namespace: "batch" });
    assert.equal(query, "?context=dev+cluster%2F%C3%A4&namespace=batch");
    const { empty, ...seen } = await topology(page);
    assert.ok(empty.length > 0);
    assert.deepEqual(seen, {
      shown: true,
      scope: "dev / batch · Partial pod inventory",
      cards: [
        { title: "web-batch", note: "Ephemeral cluster · Kubernetes Job",
          pods: [["web-batch-a", "Running · worker-1"], ["web-batch-b", "Unknown"]] },
        { title: "nameless", note: "Ephemeral cluster · Kubernetes Job",
          pods: [["nameless-a", "Unknown"], ["nameless-b", "Succeeded · worker-2"]] },
        { title: "web-batch", note: "Ephemeral cluster · Kubernetes Job", pods: [["web-batch-c", "Pending · worker-1"]] },
      ],
    });
    assert.equal(await text(page, "kube-result"), JSON.stringify(answer, null, 2));
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a result without Job pods says so, and a complete one has no partial mark", async () => {
  const { page, close } = await openConsole(env.browser, env.url, {
    hash: "#kubernetes",
    routes: { "/api/kubernetes": json(result([pod("bare-1"), pod("bare-2")])) },
  });
  try {
    await inspect(page);
    const seen = await topology(page);
    assert.equal(seen.shown, true);
    assert.equal(seen.scope, "dev / batch");
    assert.deepEqual(seen.cards, []);
    assert.equal(seen.empty, "No Job-owned pods in the returned inventory.");
  } finally {
    await close();
  }
});

test("a refused or failed read shows why and hides the topology", async () => {
  const disabled = "Cluster reads are disabled. Set KESTRUNE_KUBE_READ=1 on the console server to opt in.";
  const unavailable = "Cluster read unavailable. Check server opt-in, kubeconfig context, namespace and RBAC; no changes were made.";
  const cases = [
    { name: "opt-in missing", answer: json({ error: disabled }, 503), want: `Cluster unavailable: ${disabled}` },
    { name: "read failed", answer: json({ error: unavailable }, 503), want: `Cluster unavailable: ${unavailable}` },
    { name: "error in a 200", answer: json({ error: "partial" }), want: "Cluster unavailable: partial" },
    { name: "status without error", answer: json({}, 502), want: "Cluster unavailable: HTTP 502" },
    { name: "unreachable", answer: fails, want: "Cluster unavailable: Failed to fetch" },
  ];
  const { page, problems, close } = await openConsole(env.browser, env.url, { hash: "#kubernetes" });
  try {
    // A good read first, so that each failure has a drawn topology to hide.
    await intercept(page, env.url, "/api/kubernetes", json(result([pod("a", { name: "j", uid: "1" })])));
    await inspect(page);
    assert.equal((await topology(page)).shown, true);
    for (const { name, answer, want } of cases) {
      await intercept(page, env.url, "/api/kubernetes", answer);
      await inspect(page);
      assert.equal(await text(page, "kube-result"), want, name);
      assert.equal((await topology(page)).shown, false, name);
    }
    // A plain-text answer (the routing layer's query rejection) is not JSON: the parser says why.
    await intercept(page, env.url, "/api/kubernetes", bare(400));
    await inspect(page);
    assert.match(await text(page, "kube-result"), /^Cluster unavailable: .*JSON/);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a second submit while a read runs is ignored", async () => {
  let requests = 0;
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const { page, close } = await openConsole(env.browser, env.url, {
    hash: "#kubernetes",
    routes: {
      "/api/kubernetes": async (route) => {
        requests += 1;
        await held;
        await route.fulfill(json(result([])));
      },
    },
  });
  try {
    await page.fill('#kube-form [name="context"]', "dev");
    await page.click("#kube-form button");
    assert.equal(await text(page, "kube-result"), "Reading selected cluster…");
    assert.equal(await page.evaluate(() => document.querySelector("#kube-form button").disabled), true);
    // The button is disabled, so submit the form the other ways a user could.
    await page.press('#kube-form [name="namespace"]', "Enter");
    await page.evaluate(() => document.getElementById("kube-form").requestSubmit());
    release();
    await page.waitForFunction(() => !document.querySelector("#kube-form button").disabled);
    assert.equal(requests, 1);
  } finally {
    release();
    await close();
  }
});

test("the form's own constraints keep invalid namespaces from being sent", async () => {
  let requests = 0;
  const { page, close } = await openConsole(env.browser, env.url, {
    hash: "#kubernetes",
    routes: { "/api/kubernetes": (route) => { requests += 1; return route.fulfill(json(result([]))); } },
  });
  try {
    for (const namespace of ["-lead", "trail-", "Upper", "under_score", ""]) {
      await page.fill('#kube-form [name="context"]', "dev");
      await page.fill('#kube-form [name="namespace"]', namespace);
      await page.click("#kube-form button");
    }
    await page.fill('#kube-form [name="context"]', "");
    await page.fill('#kube-form [name="namespace"]', "default");
    await page.click("#kube-form button");
    assert.equal(requests, 0);
    assert.equal(await text(page, "kube-result"),
      "Enable the kubernetes feature and set KESTRUNE_KUBE_READ=1 on the console server to opt in to cluster reads.");
  } finally {
    await close();
  }
});
