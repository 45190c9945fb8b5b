// Closing the real window with unsaved edits in the editor frame: every way of closing asks first,
// with a dialog of the program's own, and the file on disk keeps its bytes unless it is saved.
// The edits are typed while the driver runs; then the driver ends (a driven page has its
// beforeunload accepted unasked) and the window is closed through X11 as a user closes it: the
// window manager's close request (WM_DELETE_WINDOW, which `xdotool windowclose` does not send:
// that one destroys the window) and the keys.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import assert from "node:assert/strict";
import { build, launch, program, sleep, terminalHelpers, until, visibleWindows, xdotool } from "./harness.mjs";

const sample = path.join(build, "Resources", "console", "sample");
const wmClose = path.join(build, "tests", "kestrune-wm-close");
const original = "first line\nsecond line\n";

async function start() {
  let file;
  const app = await launch({
    binary: program,
    prepare: (home) => {
      mkdirSync(home.dataDir, { recursive: true });
      writeFileSync(path.join(home.dataDir, "kestrune.json"), JSON.stringify({ repo: sample, root: null, nomad: null, consul: null }));
      mkdirSync(path.join(home.home, "files"));
      file = path.join(home.home, "files", "notes.txt");
      writeFileSync(file, original);
    },
  });
  return { app, file, main: (await visibleWindows(app.env))[0] };
}

// Opens the file and types into it with real keys, as a user does, until the page marks it unsaved.
async function editFile({ app, file }) {
  const b = app.browser;
  const text = (id) => b.execute((i) => document.getElementById(i).textContent, id);
  await until("the dock", () => b.$("#dock-content").isDisplayed());
  await b.execute((f) => (document.getElementById("folder-path").value = f), path.dirname(file));
  await b.$('#folder-form button[type="submit"]').click();
  await until("the file listed", async () => (await b.$$('#folder-entries button[data-path$="notes.txt"]')).length === 1);
  await b.$('#folder-entries button[data-path$="notes.txt"]').click();
  await until("the open file", async () => (await text("workspace-file")) === "notes.txt");
  await b.switchFrame(await b.$("#workspace-editor"));
  try {
    await until("the editor", () => b.execute(() => !!window.monaco && monaco.editor.getEditors()[0]?.getModel()?.getLineCount() === 3));
    await b.$(".monaco-editor .view-lines").click();
  } finally {
    await b.switchFrame(null);
  }
  await terminalHelpers(() => app).typeKeys(["key", "ctrl+Home"], ["type", "--delay", "5", "X"]);
  await until("the unsaved mark", async () => (await text("workspace-file")) === "notes.txt •");
}

const windowName = (env, id) => execFileSync("xdotool", ["getwindowname", id], { env, encoding: "utf8" }).trim();

async function keys(app, win, ...names) {
  await xdotool(app.env, "windowfocus", "--sync", win);
  for (const name of names) await xdotool(app.env, "key", name);
}

// The question that a close brings up: the one new window, named after the program.
async function question({ app, main }) {
  const id = await until("the question", async () => (await visibleWindows(app.env)).find((w) => w !== main) ?? false);
  assert.equal(windowName(app.env, id), "Kestrune");
  return id;
}

async function noQuestion({ app, main }) {
  await until("the question gone", async () => (await visibleWindows(app.env)).every((w) => w === main));
}

const closes = [
  ["the window manager's close button", ({ app, main }) => execFileSync(wmClose, [main], { env: app.env })],
  ["Ctrl+W", ({ app, main }) => keys(app, main, "ctrl+w")],
  ["Ctrl+Q", ({ app, main }) => keys(app, main, "ctrl+q")],
];

test("unsaved edits keep the window open and ask, whichever way it is closed; cancelling keeps them", async () => {
  const run = await start();
  const { app, file, main } = run;
  try {
    await editFile(run);
    await app.endDriver();
    for (const [name, close] of closes) {
      await close(run);
      const asked = await question(run);
      // A moment for a window that would wrongly go all the same.
      await sleep(300);
      assert.equal(app.running(), true, name);
      assert.deepEqual(await visibleWindows(app.env), [main, asked].sort(), name);
      await keys(app, asked, name === "Ctrl+W" ? "alt+c" : "Escape");
      await noQuestion(run);
      await sleep(300);
      assert.equal(app.running(), true, name);
      assert.deepEqual(readFileSync(file), Buffer.from(original), name);
    }
    // The edits are still in the editor: saving them writes them, and then the window closes at once.
    await keys(app, main, "ctrl+s");
    await until("the save", () => readFileSync(file, "latin1") === "X" + original);
    // The bytes are on disk a moment before the page hears that the save is done; a close in
    // between is rightly asked, so it is answered and tried again.
    await until("the program's end", async () => {
      if (!app.running()) return true;
      const asked = (await visibleWindows(app.env)).filter((w) => w !== main);
      if (asked.length > 0) {
        await keys(app, asked[0], "Escape");
        await noQuestion(run);
      }
      execFileSync(wmClose, [main], { env: app.env });
      await sleep(500);
      return !app.running();
    });
  } finally {
    await app.close();
  }
});

test("discarding in the question closes the window and leaves the file as it was", async () => {
  for (const [name, close] of closes) {
    const run = await start();
    const { app, file } = run;
    try {
      await editFile(run);
      await app.endDriver();
      await close(run);
      const asked = await question(run);
      await keys(app, asked, "alt+d");
      await until(`the program's end after ${name}`, () => !app.running());
      assert.deepEqual(readFileSync(file), Buffer.from(original), name);
    } finally {
      await app.close();
    }
  }
});

test("a window with nothing unsaved closes at once, whichever way it is closed", async () => {
  for (const [name, close] of closes) {
    const run = await start();
    const { app } = run;
    try {
      await until("the dock", () => app.browser.$("#dock-content").isDisplayed());
      await app.endDriver();
      await close(run);
      await until(`the program's end after ${name}`, () => !app.running());
    } finally {
      await app.close();
    }
  }
});
