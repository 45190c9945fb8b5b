// The real window against fake Nomad and Consul servers on loopback, on a configuration file whose
// paths are markup: it must be shown as text, and a live configuration saved in the settings must
// bring the console frame back in live mode with the bug report saying so.
import { mkdirSync, readFileSync, realpathSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launch, makeHome, pageServer, program, sleep, until, pageHelpers } from "./harness.mjs";
import { fakeFleet, fleetAnswers, fleetNode as node, origin } from "../fake-fleet.mjs";

const workspace = "6f1c2a4e-93b5-4d1e-8a77-0c3e5f9d2b61";
const answers = fleetAnswers;

let reads = 0; // requests that reached the fake servers
const count = () => fakeFleet(answers, () => (reads += 1));

// Folder names may hold markup, so the file's paths can be both hostile and valid.
const hostile = "<img src=x onerror=alert(1)>";
const hostileChild = "<b onmouseover=alert(2)>x<b>";

let app;
let servers = [];
let hostileRepo;
let executionRoot;

before(async () => {
  servers = await Promise.all([count(), count()]);
  const home = makeHome();
  app = await launch({
    binary: program,
    home,
    prepare: (h) => {
      hostileRepo = path.join(realpathSync(h.home), hostile);
      mkdirSync(path.join(hostileRepo, hostileChild), { recursive: true });
      executionRoot = path.join(realpathSync(h.home), "exec");
      mkdirSync(path.join(executionRoot, ".kestrune"), { recursive: true });
      writeFileSync(path.join(executionRoot, ".kestrune", "identity.json"), JSON.stringify({
        schema: 1, workspace_id: workspace, name: "home", root: executionRoot,
        backend: "local", tofu_workspace: "default", tofu_binary: "/usr/bin/tofu",
      }));
      mkdirSync(h.dataDir, { recursive: true });
      writeFileSync(path.join(h.dataDir, "kestrune.json"),
        JSON.stringify({ repo: hostileRepo, root: hostileRepo, nomad: null, consul: null }));
    },
  });
});
after(async () => {
  await app?.close();
  for (const server of servers) server.close();
});

const b = () => app.browser;
const { text, value, hidden, inFrame, typeInto } = pageHelpers(() => app);

// Every element carrying an event-handler attribute, and every image but the logo.
const injected = () =>
  b().execute(() => [...document.querySelectorAll("*")]
    .filter((e) => [...e.attributes].some((a) => a.name.startsWith("on")) ||
      (e.tagName === "IMG" && !e.closest(".brand")))
    .map((e) => e.outerHTML));

test("markup in the configuration file's paths is shown as text in the settings and the explorer", async () => {
  await until("the stored source root", async () => (await value("repo")) === hostileRepo);
  assert.equal(await value("root"), hostileRepo);
  await until("the explorer on it", async () => (await value("folder-path")) === hostileRepo);
  await until("its listing", async () => (await text("folder-entries")).includes(hostileChild));
  assert.deepEqual(await injected(), []);
  assert.equal(await b().execute(() => document.querySelectorAll("#folder-entries b").length), 0);
});

test("a live configuration reloads the console frame in live mode and the bug report says Live", async () => {
  await b().$("#settings-toggle").click();
  const before = await b().execute(() => document.getElementById("console").getAttribute("src"));
  await typeInto("repo", "");
  await typeInto("root", executionRoot);
  await typeInto("consul", origin(servers[1]));
  // An endpoint the live read could not use is refused in words, with the file and frame kept.
  const file = path.join(app.home.dataDir, "kestrune.json");
  const written = readFileSync(file, "utf8");
  for (const [typo, refusal] of [
    [`${origin(servers[0])}x6`, "Endpoint port must be a number from 0 to 65535"],
    ["http://nomad:port", "Endpoint port must be a number from 0 to 65535"],
    ["http://nomad host:4646", "Endpoint host holds a blank or another character that a host name cannot contain"],
  ]) {
    await typeInto("nomad", typo);
    await b().$('#settings button[type="submit"]').click();
    await until(`the refusal of ${typo}`, async () => (await text("status")) === refusal);
    await typeInto("nomad", "");
    await b().$('#settings button[type="submit"]').click();
    await until("the one-endpoint refusal", async () => (await text("status")) === "Provide both Nomad and Consul endpoints");
  }
  assert.equal(readFileSync(file, "utf8"), written);
  assert.equal(await b().execute(() => document.getElementById("console").getAttribute("src")), before);

  await typeInto("nomad", origin(servers[0]));
  await b().$('#settings button[type="submit"]').click();
  await until("the saved settings", async () => (await text("status")) === "Settings saved");
  assert.notEqual(await b().execute(() => document.getElementById("console").getAttribute("src")), before);
  assert.equal(await value("repo"), "");
  assert.equal(await value("root"), executionRoot);

  if (await hidden("console")) await b().$("#console-toggle").click();
  const seen = await inFrame("console", () =>
    until("the live console", () =>
      b().execute(() => {
        const pill = document.getElementById("mode").textContent;
        if (!pill.startsWith("LIVE-READ") || typeof graph === "undefined" || !graph) return false;
        return {
          pill,
          nodes: document.getElementById("nodes").textContent,
          drawn: graph.nodes().map((n) => n.id()),
          table: document.getElementById("resources").textContent,
        };
      }),
    ),
  );
  assert.equal(seen.pill, `LIVE-READ · ${workspace.slice(0, 18)}`);
  assert.equal(seen.nodes, "1");
  assert.ok(seen.drawn.includes(`nomad-node/${node}`), seen.drawn.join(" "));
  assert.match(seen.table, /nomad-1/);

  await b().$("#bug-toggle").click();
  assert.equal((await value("bug-preview")).split("\n")[3], "Console mode: Live");
  await b().$("#bug-close").click();
});

test("a page in the IDE window reaches no console through the private scheme", async () => {
  const ide = await pageServer(() => "<title>ide</title>");
  const main = await b().getWindowHandle();
  // Past the cache's two seconds of reuse, every snapshot that reaches the console reads Nomad.
  const reuse = () => sleep(2100);
  try {
    await reuse();
    let before = reads;
    await inFrame("console", () => b().execute(() => fetch("/api/snapshot").then((r) => r.status)));
    assert.ok(reads > before, "the desktop page's own console reads Nomad");

    assert.deepEqual(await app.invoke("open_ide", { url: `http://127.0.0.1:${ide.port}/ide` }), { ok: true, value: null });
    const handle = await until("the IDE window", async () => (await b().getWindowHandles()).find((h) => h !== main));
    await b().switchToWindow(handle);
    await until("the IDE page", async () => (await b().getTitle()) === "ide");
    await reuse();
    before = reads;
    const answered = await b().execute(() =>
      fetch("kestrune://localhost/api/snapshot", { mode: "no-cors" }).then((r) => r.type, (e) => String(e)),
    );
    await sleep(300);
    assert.equal(reads, before, `the IDE page's request (${answered}) reached the console`);
    await b().closeWindow();
  } finally {
    await b().switchToWindow(main);
    await ide.close();
  }
});

test("nothing on the way raised a page error or a policy refusal", async () => {
  assert.deepEqual(await injected(), []);
  assert.deepEqual(app.pageErrors(), []);
});
