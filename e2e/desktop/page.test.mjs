// The real window on its real pages, used as an operator would: start-up on the sample, settings
// and their file across a restart, the console frame's messages, minimising, the guide and the bug
// report. The pages must get through all of it without a script error or a policy refusal.
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { build, launch, makeHome, newWindow, pageServer, program, top, until, visibleWindows, xdotool } from "./harness.mjs";

let app;
let home;

before(async () => {
  home = makeHome();
  app = await launch({ binary: program, home });
});
after(async () => {
  await app?.close();
});

const b = () => app.browser;
const text = (id) => b().execute((i) => document.getElementById(i).textContent, id);
const value = (id) => b().execute((i) => document.getElementById(i).value, id);
const statusIs = (want) => until(`status "${want}"`, async () => (await text("status")) === want);
const consoleSrc = () => b().execute(() => document.getElementById("console").getAttribute("src") ?? "");
const hidden = (id) => b().execute((i) => document.getElementById(i).hidden, id);

async function inFrame(id, fn) {
  await b().switchFrame(await b().$(`#${id}`));
  try {
    return await fn();
  } finally {
    await b().switchFrame(null);
  }
}

async function typeInto(id, text) {
  const field = await b().$(`#${id}`);
  await field.clearValue();
  if (text) await field.setValue(text);
}

// Answers the GTK save dialog that `act` opens: the name field is focused with the suggested name.
async function saveDialog(act, keys) {
  const before = await visibleWindows(app.env);
  await act();
  const dialog = await newWindow(app.env, before);
  await xdotool(app.env, "windowfocus", "--sync", dialog);
  for (const k of keys) await xdotool(app.env, ...k);
}
const saveAs = (file) => [["key", "--clearmodifiers", "ctrl+a"], ["type", "--delay", "2", file], ["key", "Return"]];

async function restoreConsole() {
  if (await hidden("console")) await b().$("#console-toggle").click();
}

test("start-up reads the configuration and the console frame draws the sample graph", async () => {
  assert.equal(await b().getTitle(), "Kestrune");
  assert.match(await consoleSrc(), /^kestrune:\/\/localhost\/\?reload=\d+$/);
  // The dock opens on the home folder and minimises the console until the user restores it.
  await until("the minimised console", () => hidden("console"));
  assert.equal(await text("compact-console"), "Infrastructure console minimised");
  await restoreConsole();
  const seen = await inFrame("console", () =>
    until("the graph", () =>
      b().execute(async () => {
        if (typeof graph === "undefined" || !graph || graph.nodes().length === 0) return false;
        const snapshot = await (await fetch("/api/snapshot")).json();
        return { drawn: graph.nodes().length, resources: new Set(snapshot.resources.map((r) => r.id)).size, mode: snapshot.mode };
      }),
    ),
  );
  assert.ok(seen.resources > 0);
  assert.equal(seen.drawn, seen.resources);
  for (const id of ["repo", "root", "nomad", "consul"]) assert.equal(await value(id), "");
});

test("settings: blank saves the sample, one endpoint is refused, Use sample resets, the file is kept", async () => {
  const file = path.join(home.dataDir, "kestrune.json");
  await b().$("#settings-toggle").click();
  assert.equal(await hidden("settings"), false);

  let before = await consoleSrc();
  await b().$('#settings button[type="submit"]').click();
  await statusIs("Settings saved");
  assert.notEqual(await consoleSrc(), before);
  assert.deepEqual(JSON.parse(readFileSync(file, "utf8")), { repo: null, root: null, nomad: null, consul: null });

  // Only a Nomad endpoint: the panel's refusal, the frame and the typed text stay.
  before = await consoleSrc();
  await typeInto("nomad", "http://127.0.0.1:4646");
  await b().$('#settings button[type="submit"]').click();
  await statusIs("Provide both Nomad and Consul endpoints");
  assert.equal(await consoleSrc(), before);
  assert.equal(await value("nomad"), "http://127.0.0.1:4646");

  // The source root is stored trimmed, as given; the explorer follows it.
  const repo = path.join(home.home, "ws");
  mkdirSync(path.join(repo, "ops"), { recursive: true });
  await typeInto("nomad", "");
  await typeInto("repo", `  ${repo}/  `);
  await b().$('#settings button[type="submit"]').click();
  await statusIs("Settings saved");
  const saved = { repo: `${repo}/`, root: null, nomad: null, consul: null };
  assert.deepEqual(JSON.parse(readFileSync(file, "utf8")), saved);
  assert.equal(await value("repo"), saved.repo);
  await until("the explorer on the source root", async () => (await value("folder-path")) === saved.repo);
  await until("its listing", async () => (await text("folder-entries")).includes("ops/"));

  // The next start reads the file back.
  await app.close({ keepHome: true });
  app = await launch({ binary: program, home });
  await until("the saved source root", async () => (await value("repo")) === saved.repo);
  assert.deepEqual(JSON.parse(readFileSync(file, "utf8")), saved);

  before = await consoleSrc();
  await b().$("#settings-toggle").click();
  await b().$("#reset").click();
  await statusIs("Bundled sample selected");
  for (const id of ["repo", "root", "nomad", "consul"]) assert.equal(await value(id), "");
  assert.notEqual(await consoleSrc(), before);
  assert.deepEqual(JSON.parse(readFileSync(file, "utf8")), { repo: null, root: null, nomad: null, consul: null });
  await b().$("#settings-toggle").click();
});

test("minimising and restoring the console changes the frame, the line, the chevron and the label", async () => {
  await restoreConsole();
  const look = () =>
    b().execute(() => {
      const toggle = document.getElementById("console-toggle");
      return {
        frame: !document.getElementById("console").hidden,
        line: !document.getElementById("compact-console").hidden,
        expanded: toggle.getAttribute("aria-expanded"),
        label: [toggle.getAttribute("aria-label"), toggle.title],
        chevron: getComputedStyle(toggle.querySelector(".chevron")).transform,
        compact: document.body.classList.contains("console-compact"),
      };
    });
  const shown = await look();
  assert.deepEqual({ ...shown, chevron: undefined }, {
    frame: true, line: false, expanded: "true", label: ["Minimise console", "Minimise console"], chevron: undefined, compact: false,
  });
  await b().$("#console-toggle").click();
  const minimised = await look();
  assert.deepEqual({ ...minimised, chevron: undefined }, {
    frame: false, line: true, expanded: "false", label: ["Restore console", "Restore console"], chevron: undefined, compact: true,
  });
  assert.notEqual(minimised.chevron, shown.chevron);
  assert.ok(await b().$("#compact-console").isDisplayed());
  await b().$("#console-toggle").click();
  assert.deepEqual(await look(), shown);
});
