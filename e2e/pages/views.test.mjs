// View switching by fragment and by the navigation, and the layout rules that decide what shows.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openConsole, startAll, text } from "./harness.mjs";

let env;
before(async () => { env = await startAll(); });
after(() => env?.stop());

const viewTable = [
  ["topology", "Fleet topology", "Placement, ownership and a gate into your workspace."],
  ["workloads", "Nodes & workloads", "Add Nomad servers and Consul clients to your desired fleet."],
  ["systemctl", "Systemctl / Podman", "Scoped host observations and Quadlet operation receipts."],
  ["nomad", "Nomad", "Blocking-query cache, scoped jobs and index-enforced submission."],
  ["consul", "Consul / Fabio", "Service discovery and route observations."],
  ["tasks", "Ansible tasks", "Setup and enforcement for explicit targets."],
  ["aws", "AWS", "Ownership and authority for Kestrune provisioning."],
  ["ec2", "EC2", "providers/aws/ec2"],
  ["mistral", "Mistral", "Language model serving workloads."],
  ["kubernetes", "Kubernetes", "Inspect an explicitly selected kubeconfig context."],
  ["workspace", "Workspace", "Review declarations and browse repository sources."],
];

// What the page shows now: the visible sections' views, the current navigation entries, the texts.
function current(page) {
  return page.evaluate(() => ({
    hash: location.hash,
    shown: [...new Set([...document.querySelectorAll("[data-page]")]
      .filter((section) => getComputedStyle(section).display !== "none").map((section) => section.dataset.page))],
    active: [...document.querySelectorAll("nav [data-view]")]
      .filter((button) => button.classList.contains("active")).map((button) => button.dataset.view),
    currentPage: [...document.querySelectorAll("nav [data-view]")]
      .filter((button) => button.getAttribute("aria-current") === "page").map((button) => button.dataset.view),
    title: document.getElementById("page-title").textContent,
    description: document.getElementById("page-description").textContent,
  }));
}

test("each navigation button shows its view alone, with its title and description", async () => {
  const { page, problems, close } = await openConsole(env.browser, env.url);
  try {
    for (const [view, title, description] of viewTable) {
      await page.click(`nav [data-view="${view}"]`);
      await page.waitForFunction((want) => location.hash === `#${want}`, view);
      assert.deepEqual(await current(page), {
        hash: `#${view}`, shown: [view], active: [view], currentPage: [view], title, description,
      });
    }
    // Clicking the view already shown still shows it (the fragment does not change).
    await page.evaluate(() => { document.getElementById("page-title").textContent = "stale"; });
    await page.click('nav [data-view="workspace"]');
    assert.equal(await text(page, "page-title"), "Workspace");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the fragment picks the view; an empty one shows the topology and a stranger is replaced", async () => {
  const cases = [
    { hash: "", want: "topology", after: "" },
    { hash: "#", want: "topology", after: "" },
    { hash: "#nomad", want: "nomad", after: "#nomad" },
    { hash: "#nope", want: "topology", after: "#topology" },
    // Names every object inherits are not views.
    { hash: "#constructor", want: "topology", after: "#topology" },
    { hash: "#__proto__", want: "topology", after: "#topology" },
    { hash: "#toString", want: "topology", after: "#topology" },
    { hash: "#Nomad", want: "topology", after: "#topology" },
  ];
  for (const { hash, want, after: fragment } of cases) {
    const { page, problems, close } = await openConsole(env.browser, env.url, { hash });
    try {
      await page.waitForFunction((expected) => location.hash === expected, fragment);
      const seen = await current(page);
      assert.deepEqual(seen.shown, [want], hash);
      assert.deepEqual(seen.active, [want], hash);
      assert.equal(seen.hash, fragment, hash);
      assert.deepEqual(problems, [], hash);
    } finally {
      await close();
    }
  }
});

test("a fragment change from outside the page, and going back, switch the view", async () => {
  const { page, close } = await openConsole(env.browser, env.url, { hash: "#aws" });
  try {
    await page.evaluate(() => { location.hash = "kubernetes"; });
    await page.waitForFunction(() => document.getElementById("page-title").textContent === "Kubernetes");
    await page.goBack();
    await page.waitForFunction(() => document.getElementById("page-title").textContent === "AWS");
    assert.deepEqual((await current(page)).shown, ["aws"]);
  } finally {
    await close();
  }
});

test("a hidden element stays hidden whatever display its classes give it", async () => {
  const { page, close } = await openConsole(env.browser, env.url, { hash: "#kubernetes" });
  try {
    const leaks = await page.evaluate(() => [...document.querySelectorAll("[hidden]")]
      .filter((element) => getComputedStyle(element).display !== "none")
      .map((element) => element.id || element.className || element.tagName));
    assert.deepEqual(leaks, []);
    // The Kubernetes topology box and every other view's forms and panes are among them.
    const hidden = await page.evaluate(() => ({
      kube: document.getElementById("kube-topology").hidden,
      forms: [...document.querySelectorAll("form.fields")].filter((form) => form.checkVisibility()).map((form) => form.id),
    }));
    assert.deepEqual(hidden, { kube: true, forms: ["kube-form"] });
  } finally {
    await close();
  }
});

test("the empty workspace source list takes no space", async () => {
  const { page, close } = await openConsole(env.browser, env.url, { hash: "#workspace" });
  try {
    const empty = await page.evaluate(() => document.getElementById("workspace-files").getBoundingClientRect().height);
    assert.equal(empty, 0);
    const filled = await page.evaluate(() => {
      const list = document.getElementById("workspace-files");
      list.appendChild(document.createElement("button")).textContent = "iac/nomad/web.yml";
      return list.getBoundingClientRect().height;
    });
    assert.ok(filled > 0);
  } finally {
    await close();
  }
});

test("on a narrow window the navigation wraps into rows and the details move under the graph", async () => {
  const layout = (page) => page.evaluate(() => {
    const rows = new Set([...document.querySelectorAll("nav button")].map((button) => Math.round(button.getBoundingClientRect().top)));
    const graphBox = document.getElementById("graph").getBoundingClientRect();
    const detailsBox = document.querySelector(".details").getBoundingClientRect();
    return {
      navRows: rows.size,
      detailsBelow: detailsBox.top >= graphBox.bottom - 1,
      detailsBeside: detailsBox.left >= graphBox.right - 1,
      sidebar: getComputedStyle(document.querySelector("aside")).position,
      legendNote: getComputedStyle(document.querySelector(".legend small")).display,
    };
  });
  const wide = await openConsole(env.browser, env.url, { viewport: { width: 1440, height: 900 } });
  try {
    const seen = await layout(wide.page);
    assert.equal(seen.navRows, 11); // one button a row in the fixed sidebar
    assert.equal(seen.detailsBeside, true);
    assert.equal(seen.sidebar, "fixed");
    assert.notEqual(seen.legendNote, "none");
  } finally {
    await wide.close();
  }
  const narrow = await openConsole(env.browser, env.url, { viewport: { width: 700, height: 900 } });
  try {
    const seen = await layout(narrow.page);
    assert.ok(seen.navRows > 1 && seen.navRows < 11, `navigation in ${seen.navRows} rows`);
    assert.equal(seen.detailsBelow, true);
    assert.equal(seen.sidebar, "static");
    assert.equal(seen.legendNote, "none");
    const overflow = await narrow.page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    assert.equal(overflow, false);
  } finally {
    await narrow.close();
  }
});
