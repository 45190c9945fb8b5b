// The real window on a live console whose Podman stand-in hangs: a console request that its page
// abandons (the fetch aborted) is cancelled in the program, so the child it waits on is killed and
// reaped within 2 s instead of at the stage's 10 s deadline.
import { existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync, chmodSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launch, makeHome, program, until, sleep, pageHelpers } from "./harness.mjs";
import { fakeFleet, origin } from "../fake-fleet.mjs";

const workspace = "6f1c2a4e-93b5-4d1e-8a77-0c3e5f9d2b61";
const answers = {
  "/v1/nodes": [],
  "/v1/jobs": [],
  "/v1/allocations": [],
  "/v1/catalog/services": {},
};


const gone = (pid) => {
  try {
    process.kill(pid, 0);
    return false;
  } catch (error) {
    return error.code === "ESRCH";
  }
};

let app;
let servers = [];
let hang;
let pids;

before(async () => {
  servers = await Promise.all([fakeFleet(answers), fakeFleet(answers)]);
  const home = makeHome();
  const base = realpathSync(home.home);
  hang = path.join(base, "hang");
  pids = path.join(base, "podman.pids");
  // While the flag file exists the stand-in notes its pid and sleeps; otherwise it answers at once.
  const podman = path.join(base, "podman");
  writeFileSync(podman, `#!/bin/sh\nif [ -e '${hang}' ]; then\n  echo $$ >> '${pids}'\n  exec sleep 30\nfi\nprintf '[]'\n`);
  chmodSync(podman, 0o755);
  app = await launch({
    binary: program,
    home,
    env: { KESTRUNE_PODMAN_BINARY: podman },
    prepare: (h) => {
      const root = path.join(base, "exec");
      mkdirSync(path.join(root, ".kestrune"), { recursive: true });
      writeFileSync(path.join(root, ".kestrune", "identity.json"), JSON.stringify({
        schema: 1, workspace_id: workspace, name: "home", root,
        backend: "local", tofu_workspace: "default", tofu_binary: "/usr/bin/tofu",
      }));
      mkdirSync(h.dataDir, { recursive: true });
      writeFileSync(path.join(h.dataDir, "kestrune.json"),
        JSON.stringify({ repo: null, root, nomad: origin(servers[0]), consul: origin(servers[1]) }));
    },
  });
});
after(async () => {
  await app?.close();
  for (const server of servers) server.close();
});

const b = () => app.browser;
const { hidden, inFrame } = pageHelpers(() => app);

test("an aborted console fetch ends the request's Podman child within 2 s", async () => {
  if (await hidden("console")) await b().$("#console-toggle").click();
  await inFrame("console", () =>
    until("the live console", () =>
      b().execute(() => document.getElementById("mode").textContent.startsWith("LIVE-READ"))));

  writeFileSync(hang, "");
  await inFrame("console", () =>
    b().execute(() => {
      window.abandoned = new AbortController();
      fetch("/api/snapshot", { signal: window.abandoned.signal }).catch(() => {});
    }));
  const [pid] = await until("the stand-in podman", () =>
    existsSync(pids) && readFileSync(pids, "utf8").trim().split("\n").map(Number));
  await sleep(200);
  assert.equal(gone(pid), false, "the child ended before the fetch was aborted");

  await inFrame("console", () => b().execute(() => window.abandoned.abort()));
  const aborted = Date.now();
  await until("the child to go", () => gone(pid));
  const took = Date.now() - aborted;
  assert.ok(took < 2000, `the child outlived its abandoned request by ${took} ms`);
});
