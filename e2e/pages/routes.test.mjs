// The panes fed by the receipts, cache and Kubernetes routes, against the console's own answers.
// A route that this build does not serve yet is reported as skipped, never as its pane's text.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { openConsole, startAll, text } from "./harness.mjs";

const { KESTRUNE_KUBE_READ: _, ...withoutOptIn } = process.env;
const env = await startAll([], withoutOptIn);
after(() => env.stop());

const served = async (route) => (await fetch(new URL(route, env.url))).status !== 404;
const missing = async (route) => ((await served(route)) ? false : `${route} is not served by this build`);

test("the receipts panes show the route's answer on the sample", { skip: await missing("/api/operations") }, async () => {
  const answer = await (await fetch(new URL("/api/operations", env.url))).json();
  const { page, problems, close } = await openConsole(env.browser, env.url);
  try {
    assert.equal(await text(page, "operation-receipts"), JSON.stringify(answer, null, 2));
    const submissions = answer.receipts.filter((receipt) => receipt.operation === "nomad-submit");
    assert.equal(await text(page, "nomad-receipts"), JSON.stringify({ ...answer, receipts: submissions }, null, 2));
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the cache pane shows the route's answer on the sample", { skip: await missing("/api/cache") }, async () => {
  const answer = await (await fetch(new URL("/api/cache", env.url))).json();
  const { page, close } = await openConsole(env.browser, env.url);
  try {
    assert.equal(await text(page, "nomad-cache"), JSON.stringify(answer, null, 2));
  } finally {
    await close();
  }
});

test("without the opt-in the Kubernetes view shows the console's refusal", { skip: await missing("/api/kubernetes?context=a&namespace=b") }, async () => {
  const { page, problems, close } = await openConsole(env.browser, env.url, { hash: "#kubernetes" });
  try {
    await page.fill('#kube-form [name="context"]', "dev");
    await page.click("#kube-form button");
    await page.waitForFunction(() => document.getElementById("kube-result").textContent.startsWith("Cluster unavailable: "));
    assert.equal(await text(page, "kube-result"),
      "Cluster unavailable: Cluster reads are disabled. Set KESTRUNE_KUBE_READ=1 on the console server to opt in.");
    assert.equal(await page.evaluate(() => document.getElementById("kube-topology").hidden), true);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
