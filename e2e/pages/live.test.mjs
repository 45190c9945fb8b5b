// The console in live mode: fake Nomad, Consul and Fabio servers on loopback and a stand-in Podman
// program, read by the development console built as the desktop builds it, drawn in chromium.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { build, openConsole, startAll, text, views } from "./harness.mjs";
import { fakeFleet, fleetAnswers, fleetNode as node, origin } from "../fake-fleet.mjs";

const answers = fleetAnswers;


let env;
let servers = [];
let root;
const seen = [];

before(async () => {
  servers = await Promise.all(["nomad", "consul", "fabio"].map((name) => fakeFleet(answers, (url) => seen.push(`${name} ${url}`))));
  root = await fs.mkdtemp(path.join(os.tmpdir(), "kestrune-live-"));
  await fs.mkdir(path.join(root, ".kestrune"));
  await fs.writeFile(path.join(root, ".kestrune", "identity.json"), JSON.stringify({
    schema: 1, workspace_id: "6f1c2a4e-93b5-4d1e-8a77-0c3e5f9d2b61", name: "home", root,
    backend: "local", tofu_workspace: "default", tofu_binary: "/usr/bin/tofu",
  }));
  const podman = path.join(root, "podman");
  await fs.writeFile(podman, `#!/bin/sh\nprintf '%s' '${JSON.stringify([{
    Id: "4e1f", Name: "marrowgleam", State: "Running",
    Containers: [{ Id: "c1", Name: "marrowgleam-workspace", State: "running" }],
  }])}'\n`, { mode: 0o755 });
  env = await startAll(
    ["--root", root, "--nomad", origin(servers[0]), "--consul", origin(servers[1])],
    { ...process.env, KESTRUNE_PODMAN_BINARY: podman, KESTRUNE_FABIO_ORIGIN: origin(servers[2]) },
  );
});
after(async () => {
  await env?.stop();
  for (const server of servers) server.close();
  if (root) await fs.rm(root, { recursive: true, force: true });
});

test("a live fleet is drawn with every source it reads", async () => {
  const { page, problems, close } = await openConsole(env.browser, env.url);
  try {
    const snapshot = await (await fetch(new URL("/api/snapshot", env.url))).json();
    assert.equal(snapshot.mode, "host-read");
    const kinds = new Set(snapshot.resources.map((resource) => resource.kind));
    for (const kind of ["podman-pod", "container", "volume", "nomad-node", "nomad-job", "nomad-allocation",
      "consul-service", "fabio-route"]) assert.ok(kinds.has(kind), kind);
    assert.deepEqual(snapshot.diagnostics, ["Declared relationships; not observed traffic or running health"]);

    const drawn = await views(page);
    assert.deepEqual(drawn.graph.nodes, snapshot.resources.map((resource) => resource.id));
    assert.ok(drawn.graph.edges.some((edge) => edge.source === `nomad-node/${node}`));
    assert.equal(await text(page, "nodes"), "1");
    assert.equal(await text(page, "services"), "2");
    assert.ok((await text(page, "mode")).startsWith("HOST-READ"), await text(page, "mode"));

    assert.ok(seen.includes("nomad /v1/nodes?namespace=default&region=global&index=0&wait=1s"), seen.join("\n"));
    assert.ok(seen.includes("fabio /api/routes"));
    const cache = await (await fetch(new URL("/api/cache", env.url))).json();
    assert.equal(cache.mode, "observed");
    assert.equal(cache.partitions.length, 4);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const picture = path.join(build, "e2e", "console-live.png");
    await fs.mkdir(path.dirname(picture), { recursive: true });
    await page.screenshot({ path: picture });
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
