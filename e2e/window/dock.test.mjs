// The workspace dock in the real window: the explorer on the configured source root, a local
// terminal typed into and read back from the emulator's screen, and a file opened, edited and
// saved through the editor frame.
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { build, launch, program, top, until, terminalHelpers } from "./harness.mjs";

const sample = path.join(build, "Resources", "console", "sample");
let app;
let files;

before(async () => {
  app = await launch({
    binary: program,
    prepare: (home) => {
      mkdirSync(home.dataDir, { recursive: true });
      writeFileSync(path.join(home.dataDir, "kestrune.json"), JSON.stringify({ repo: sample, root: null, nomad: null, consul: null }));
      files = path.join(home.home, "files");
      mkdirSync(path.join(files, "sub"), { recursive: true });
      writeFileSync(path.join(files, "notes.txt"), "first line\n");
    },
  });
});
after(async () => {
  await app?.close();
});

const b = () => app.browser;
const text = (id) => b().execute((i) => document.getElementById(i).textContent, id);
const listed = () =>
  b().execute(() => [...document.querySelectorAll("#folder-entries button")].map((e) => e.textContent));

async function browseTo(folder) {
  await b().execute((f) => (document.getElementById("folder-path").value = f), folder);
  await b().$('#folder-form button[type="submit"]').click();
  await until(`the listing of ${folder}`, async () => (await text("folder-status")) !== "Reading directory…" && (await listed()).length > 0);
}

const { screen, onScreen, typeKeys, typeLine } = terminalHelpers(() => app);

test("the explorer opens on the configured source root, directories first", async () => {
  await until("the dock", async () => (await b().$("#dock-content").isDisplayed()));
  await until("the sample listed", async () => (await b().execute(() => document.getElementById("folder-path").value)) === sample && (await listed()).length > 1);
  const entries = readdirSync(sample).map((name) => ({ name, directory: statSync(path.join(sample, name)).isDirectory() }));
  const byName = (x, y) => (x.name < y.name ? -1 : x.name > y.name ? 1 : 0);
  const want = [
    "↑ Parent directory",
    ...entries.filter((e) => e.directory).sort(byName).map((e) => `${e.name}/`),
    ...entries.filter((e) => !e.directory).sort(byName).map((e) => e.name),
  ];
  assert.deepEqual(await listed(), want);
  assert.equal(await text("folder-status"), "");

  await browseTo(path.join(files, "sub"));
  assert.deepEqual(await listed(), ["↑ Parent directory"]);
  assert.equal(await text("folder-status"), "Empty directory");
});

test("screenshot of the window on the sample, a terminal listing it", async () => {
  await browseTo(sample);
  await b().$("#console-toggle").click();
  await b().switchFrame(await b().$("#console"));
  await until("the graph", () => b().execute(() => typeof graph !== "undefined" && !!graph && graph.nodes().length > 0));
  await b().execute(() => document.getElementById("graph").scrollIntoView({ block: "center" }));
  await b().switchFrame(null);
  // Typing reaches the emulator only while the page, not a frame, has the focus.
  await b().$("#start-terminal").click();
  await until("the session", async () => (await text("terminal-status")).startsWith("Local machine"));
  await typeLine("ls -p");
  await onScreen("workspace.zq");
  await b().executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  const file = process.env.KESTRUNE_SCREENSHOT === "docs" ? path.join(top, "docs", "desktop.png") : path.join(build, "e2e", "desktop.png");
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, Buffer.from(await b().takeScreenshot(), "base64"));
  await typeLine("exit");
  await onScreen("[Session ended]");
  await b().$("#disconnect").click();
});

test("a local terminal runs what is typed, follows the window's size and reports its end", async () => {
  await browseTo(files);
  if (!(await b().execute(() => document.getElementById("console").hidden))) await b().$("#console-toggle").click();
  await b().$("#start-terminal").click();
  const label = `Local machine · ${files}`;
  await until("the session", async () => (await text("terminal-status")) === label);
  await typeLine("echo kes-$((6*7)) in $PWD");
  await onScreen(`kes-42 in ${files}`);

  const size = async (tag) => {
    await typeLine(`echo ${tag} $(stty size)`);
    const row = await until(`${tag} size`, async () =>
      (await screen()).find((r) => new RegExp(`^${tag} \\d+ \\d+`).test(r.trim())),
    );
    return row.trim().split(/\s+/).slice(1, 3).map(Number);
  };
  const [rows] = await size("before");
  assert.equal(rows, (await screen()).length);
  const { width, height } = await b().getWindowSize();
  await b().setWindowSize(width - 200, height - 160);
  await until("the emulator refitted", async () => (await screen()).length !== rows);
  const [rowsAfter] = await size("after");
  assert.equal(rowsAfter, (await screen()).length);
  await b().setWindowSize(width, height);

  await typeLine("exit");
  await onScreen("[Session ended]");
  await until("the ended status", async () => (await text("terminal-status")) === `Session ended · ${label}`);
  assert.equal(
    await b().execute(() => document.querySelector("#terminal-sessions option:checked").textContent),
    `${label} (ended)`,
  );
  await b().$("#disconnect").click();
  await until("the closed status", async () => (await text("terminal-status")) === "Terminal closed");
  assert.equal(await b().execute(() => document.querySelectorAll("#terminal .terminal-session").length), 0);
});

test("a file opened from the explorer is edited in the editor frame and saved to disk", async () => {
  await browseTo(files);
  await b().$('#folder-entries button[data-path$="notes.txt"]').click();
  await until("the open file", async () => (await text("workspace-file")) === "notes.txt");
  assert.equal(await b().$("#workspace-save").isEnabled(), false);

  await b().switchFrame(await b().$("#workspace-editor"));
  try {
    await until("the text in the editor", () =>
      b().execute(() => (window.monaco ? monaco.editor.getEditors()[0]?.getValue() : document.querySelector("textarea")?.value) === "first line\n"),
    );
    // A click, not a script, moves the window's keyboard focus into the frame.
    await b().$(await b().execute(() => !!window.monaco) ? ".monaco-editor .view-lines" : "textarea").click();
  } finally {
    await b().switchFrame(null);
  }
  await typeKeys(["key", "ctrl+End"], ["type", "--delay", "5", "second line"]);
  await until("the unsaved mark", async () => (await text("workspace-file")) === "notes.txt •");
  await b().switchFrame(await b().$("#workspace-editor"));
  await until("the typed text", () =>
    b().execute(() => (window.monaco ? monaco.editor.getEditors()[0].getValue() : document.querySelector("textarea").value).endsWith("second line")),
  );
  await b().switchFrame(null);
  await b().$("#workspace-save").click();
  await until("the save", async () => (await text("status")) === "Saved notes.txt");
  await until("the clean mark", async () => (await text("workspace-file")) === "notes.txt");
  assert.equal(readFileSync(path.join(files, "notes.txt"), "utf8"), "first line\nsecond line");
  assert.equal(await b().$("#workspace-save").isEnabled(), false);
});

test("nothing in the dock raised a page error or a policy refusal", () => {
  assert.deepEqual(app.pageErrors(), []);
});
