// The real window on its real pages, used as an operator would: start-up on the sample, settings
// and their file across a restart, the console frame's messages, minimising, the guide and the bug
// report. The pages must get through all of it without a script error or a policy refusal.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { build, launch, makeHome, newWindow, pageServer, pixelAt, program, top, until, visibleWindows, xdotool, pageHelpers } from "./harness.mjs";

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
const { text, value, hidden, inFrame, typeInto } = pageHelpers(() => app);
const statusIs = (want) => until(`status "${want}"`, async () => (await text("status")) === want);
const consoleSrc = () => b().execute(() => document.getElementById("console").getAttribute("src") ?? "");

// Answers the GTK dialog that `act` opens with keys; a save dialog's name field is focused with
// the suggested name.
async function answerDialog(act, keys) {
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
  // Where the transform sends the box's bottom-right corner is where the chevron points; the
  // shift moves it off the centre the other way.
  const pointing = (transform) => {
    const [a, b, c, d, , f] = transform.match(/-?[\d.e-]+/g).map(Number);
    return { up: b + d < 0 && Math.abs(a + c) < 0.01, down: b + d > 0 && Math.abs(a + c) < 0.01, shift: Math.sign(f) };
  };
  const shown = await look();
  assert.deepEqual({ ...shown, chevron: undefined }, {
    frame: true, line: false, expanded: "true", label: ["Minimise console", "Minimise console"], chevron: undefined, compact: false,
  });
  await b().$("#console-toggle").click();
  const minimised = await look();
  assert.deepEqual({ ...minimised, chevron: undefined }, {
    frame: false, line: true, expanded: "false", label: ["Restore console", "Restore console"], chevron: undefined, compact: true,
  });
  assert.deepEqual(pointing(shown.chevron), { up: true, down: false, shift: 1 });
  assert.deepEqual(pointing(minimised.chevron), { up: false, down: true, shift: -1 });
  assert.ok(await b().$("#compact-console").isDisplayed());
  await b().$("#console-toggle").click();
  assert.deepEqual(await look(), shown);
});

test("a proposal from the console reaches the save dialog and the chosen file holds its text", async () => {
  await restoreConsole();
  await inFrame("console", async () => {
    await until("the console page", () => b().execute(() => typeof graph !== "undefined" && !!graph));
    await b().execute(() => location.hash = "topology");
    await b().$('#view-topology [data-create="setup"], [data-create="setup"]').click();
    const form = await b().$("#create-form");
    for (const [name, v] of [["name", "db"], ["target", "db_hosts"], ["scope", "preflight"]]) {
      const field = await form.$(`[name="${name}"]`);
      await field.clearValue();
      await field.setValue(v);
    }
    await form.$('button[type="submit"]').click();
    await until("the workspace view", () => b().execute(() => location.hash === "#workspace"));
  });
  const target = path.join(home.home, "db.setup.yml");
  await answerDialog(
    () => inFrame("console", () => b().$("#download-editor").click()),
    saveAs(target),
  );
  await statusIs("Proposal saved");
  assert.equal(readFileSync(target, "utf8"), readFileSync(path.join(top, "e2e", "fixtures", "proposals", "db.setup.yml"), "utf8"));

  await answerDialog(() => inFrame("console", () => b().$("#download-editor").click()), [["key", "Escape"]]);
  await statusIs("Save cancelled");
});

test("the console's IDE gate opens the workspace-ide window; forged messages are ignored", async () => {
  const ide = await pageServer((url) => `<title>ide ${url}</title>`);
  try {
    const main = await b().getWindowHandle();
    // From the editor frame (same origin, wrong window) nothing happens.
    await inFrame("workspace-editor", () =>
      b().execute((u) => parent.postMessage({ type: "kestrune-open-ide", url: u }, "*"), `http://127.0.0.1:${ide.port}/forged`),
    );
    await restoreConsole();
    const url = `http://127.0.0.1:${ide.port}/ide/?token=t#files`;
    await inFrame("console", async () => {
      await b().execute(() => location.hash = "workspace");
      const field = await b().$('#workspace-gate [name="url"]');
      await field.setValue(url);
      await b().$('#workspace-gate button[type="submit"], #workspace-gate button:not([type])').click();
    });
    await statusIs("Workspace IDE opened");
    const handle = await until("the IDE window", async () => (await b().getWindowHandles()).find((h) => h !== main));
    await b().switchToWindow(handle);
    await until("the IDE page", async () => (await b().getTitle()) === "ide /ide/?token=t");
    await b().switchToWindow(main);
    assert.deepEqual(ide.seen.filter((s) => s.includes("forged")), []);
  } finally {
    await ide.close();
  }
});

test("the guide's buttons show a console view or the settings", async () => {
  await b().$("#console-toggle").click(); // minimised: the guide restores it
  assert.equal(await hidden("console"), true);
  await b().$("#guide-toggle").click();
  assert.equal(await b().execute(() => document.getElementById("guide").open), true);
  await b().$('[data-guide-view="kubernetes"]').click();
  assert.equal(await b().execute(() => document.getElementById("guide").open), false);
  assert.equal(await hidden("console"), false);
  assert.equal(await b().execute(() => document.activeElement.id), "console");
  await inFrame("console", () => until("the Kubernetes view", () => b().execute(() => location.hash === "#kubernetes")));

  await b().$("#guide-toggle").click();
  await b().$("#guide-settings").click();
  assert.equal(await b().execute(() => document.getElementById("guide").open), false);
  assert.equal(await hidden("settings"), false);
  assert.equal(await b().execute(() => document.activeElement.id), "repo");
  await b().$("#settings-toggle").click();
});

test("the bug report: its text, the blank summary refused, saved under its reference, cancelled", async () => {
  await b().$("#bug-toggle").click();
  const preview = () => value("bug-preview");
  const lines = (await preview()).split("\n");
  assert.equal(lines[0], "Kestrune desktop bug report");
  const reference = lines[1].replace("Reference: ", "");
  assert.match(reference, /^KES-[0-9a-f]{16}$/);
  const captured = new Date(lines[2].replace("Captured (UTC): ", ""));
  assert.equal(captured.toISOString(), lines[2].replace("Captured (UTC): ", ""));
  assert.ok(Math.abs(Date.now() - captured) < 10 * 60 * 1000);
  assert.equal(lines[3], "Console mode: Fixture");

  // Blanks only: refused at the field, no dialog.
  await b().$("#bug-summary").setValue("   ");
  const windows = await visibleWindows(app.env);
  await b().$("#bug-save").click();
  assert.equal(await b().execute(() => document.getElementById("bug-summary").validationMessage), "Describe what happened.");
  assert.deepEqual(await visibleWindows(app.env), windows);

  await b().$("#bug-summary").setValue("  Console <b>froze</b>  ");
  await b().$("#bug-steps").setValue("Open it");
  await b().$("#bug-expected").setValue(" It draws ");
  const report = await preview();
  assert.deepEqual(report.split("\n").slice(4), [
    "", "What happened?", "Console <b>froze</b>", "", "Steps to reproduce", "Open it", "", "Expected result", "It draws",
  ]);
  // The dialog suggests the report's own name; the test only puts its folder in front.
  const folder = path.join(home.home, "reports");
  mkdirSync(folder, { recursive: true });
  await answerDialog(() => b().$("#bug-save").click(), [["key", "Home"], ["type", "--delay", "2", `${folder}/`], ["key", "Return"]]);
  await until("the saved report", async () => (await text("bug-status")) === "Report saved. Share the file with support.");
  assert.equal(readFileSync(path.join(folder, `kestrune-bug-${reference}.txt`), "utf8"), report);

  await answerDialog(() => b().$("#bug-save").click(), [["key", "Escape"]]);
  await until("the cancelled save", async () => (await text("bug-status")) === "Save cancelled.");
  assert.equal(await preview(), report);
  await b().$("#bug-close").click();
});

test("the folder picker fills a settings field and moves the explorer; cancelling changes nothing", async () => {
  // Under Xvfb the GTK chooser opens on Recent, where a typed location does nothing: Alt+Home is
  // its Home place, where Ctrl+L opens the location field.
  const pick = (folder) => [
    ["key", "--clearmodifiers", "alt+Home"], ["key", "--clearmodifiers", "ctrl+l"],
    ["type", "--delay", "2", folder], ["key", "Return"],
  ];
  const repo = path.join(home.home, "picked repo");
  // A folder of files only: a lone subfolder would be completed into the typed location.
  const browsed = path.join(home.home, "picked browse");
  mkdirSync(browsed, { recursive: true });
  writeFileSync(path.join(browsed, "inside.txt"), "");
  mkdirSync(repo, { recursive: true });
  if (await hidden("settings")) await b().$("#settings-toggle").click();
  await typeInto("repo", "");
  await typeInto("root", "kept");
  await answerDialog(() => b().$('[data-pick="repo"]').click(), pick(repo));
  await until("the picked source root", async () => (await value("repo")) === repo);
  const windows = (await visibleWindows(app.env)).length;
  await answerDialog(() => b().$('[data-pick="root"]').click(), [["key", "Escape"]]);
  await until("the dialog gone", async () => (await visibleWindows(app.env)).length === windows);
  assert.equal(await value("root"), "kept");
  await typeInto("repo", "");
  await typeInto("root", "");
  await b().$("#settings-toggle").click();

  if (await hidden("dock-content")) await b().$("#dock-toggle").click();
  await answerDialog(() => b().$("#pick-folder").click(), pick(browsed));
  await until("the explorer on the picked folder", async () => (await value("folder-path")) === browsed);
  await until("its listing", async () => (await text("folder-entries")).includes("inside.txt"));
});

test("the dock's selects are cocoa, and the settings' fields are named by their labels alone", async () => {
  if (await hidden("dock-content")) await b().$("#dock-toggle").click();
  if (await hidden("settings")) await b().$("#settings-toggle").click();
  // WebKitGTK paints a select in the GTK theme's grey unless the page turns its native look off.
  const shot = await b().takeScreenshot();
  for (const id of ["workspace-target", "terminal-sessions"]) {
    const r = await b().execute((i) => document.getElementById(i).getBoundingClientRect().toJSON(), id);
    assert.deepEqual(pixelAt(shot, Math.round(r.x + 4), Math.round(r.y + r.height / 2)).slice(0, 3), [110, 60, 37], id);
  }
  assert.equal(await (await b().$("#repo")).getComputedLabel(), "Source repository");
  assert.equal(await (await b().$("#root")).getComputedLabel(), "Execution root");
  assert.equal(await (await b().$('[data-pick="repo"]')).getComputedLabel(), "Choose folder");
});

test("at the minimum size with the settings open, the whole dock stays in the window", async () => {
  const size = await b().getWindowSize();
  if (await hidden("dock-content")) await b().$("#dock-toggle").click();
  if (await hidden("settings")) await b().$("#settings-toggle").click();
  await b().setWindowRect(null, null, 600, 400);
  await until("the minimum size", async () => {
    const [w, h] = await b().execute(() => [innerWidth, innerHeight]);
    return w === 1000 && h === 680;
  });
  const overflow = () =>
    b().execute(() => ({
      terminal: document.querySelector(".terminal-pane").getBoundingClientRect().bottom - innerHeight,
      page: document.body.scrollHeight - innerHeight,
    }));
  try {
    // The console shown above the open dock, then minimised, when the dock takes the rest.
    await restoreConsole();
    assert.deepEqual(await overflow(), { terminal: 0, page: 0 });
    await b().$("#console-toggle").click();
    assert.deepEqual(await overflow(), { terminal: 0, page: 0 });
  } finally {
    if (!(await hidden("settings"))) await b().$("#settings-toggle").click();
    await b().setWindowSize(size.width, size.height);
  }
});

test("nothing on the way raised a page error or a policy refusal", () => {
  assert.deepEqual(app.pageErrors(), []);
});
