// Saving from the editor frame in the real window changes only the bytes the user edited: line
// endings (CRLF, LF, lone CR, mixed) and a byte-order mark stay as the file had them, with the
// editor library and with the plain text area that users get when the library is missing. The
// edits are typed with real keys, and an edit that is undone leaves the file "saved".
import { copyFileSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import assert from "node:assert/strict";
import { build, launch, makeHome, program, terminalHelpers, until } from "./harness.mjs";

const sample = path.join(build, "Resources", "console", "sample");

// Each case: the file as it is on disk, steps of keys each followed by the label the dock shows
// (" •" while unsaved), and the bytes a save then writes.
const cases = [
  {
    name: "mixed.txt",
    bytes: "a\r\nb\nc\r\n",
    steps: [[["key", "ctrl+Home", "End"], ["type", "X"]], "mixed.txt •"],
    want: "aX\r\nb\nc\r\n",
  },
  {
    name: "undone.txt",
    bytes: "a\r\nb\nc\rd\r\n",
    steps: [[["key", "ctrl+Home"], ["type", "X"]], "undone.txt •", [["key", "ctrl+z"]], "undone.txt"],
    want: "a\r\nb\nc\rd\r\n",
  },
  { name: "crlf.txt", bytes: "a\r\nb\r\n", steps: [], want: "a\r\nb\r\n" },
  {
    name: "added.txt",
    bytes: "a\r\nb\r\n",
    steps: [[["key", "ctrl+End"], ["type", "c"], ["key", "Return"], ["type", "d"]], "added.txt •"],
    want: "a\r\nb\r\nc\r\nd",
  },
  {
    name: "joined.txt",
    bytes: "one\ntwo\r\nthree\rfour\n",
    steps: [[["key", "ctrl+Home", "Down", "End", "Delete"]], "joined.txt •"],
    want: "one\ntwothree\rfour\n",
  },
  {
    name: "marked.txt",
    bytes: "\ufeffa\nb\n",
    steps: [[["key", "ctrl+End"], ["type", "c"]], "marked.txt •"],
    want: "\ufeffa\nb\nc",
  },
];

// The program as built, or a copy beside a resource folder without the editor library.
async function start(library) {
  const home = makeHome();
  let binary = program;
  if (!library) {
    mkdirSync(path.join(home.home, "app", "bin"), { recursive: true });
    mkdirSync(path.join(home.home, "app", "Resources", "console"), { recursive: true });
    symlinkSync(sample, path.join(home.home, "app", "Resources", "console", "sample"));
    binary = path.join(home.home, "app", "bin", "kestrune");
    copyFileSync(program, binary);
  }
  const dir = path.join(home.home, "files");
  mkdirSync(dir);
  for (const c of cases) writeFileSync(path.join(dir, c.name), c.bytes);
  mkdirSync(home.dataDir, { recursive: true });
  writeFileSync(path.join(home.dataDir, "kestrune.json"), JSON.stringify({ repo: sample, root: null, nomad: null, consul: null }));
  return { app: await launch({ binary, home }), dir };
}

async function saveEach({ app, dir }, library) {
  const b = app.browser;
  const text = (id) => b.execute((i) => document.getElementById(i).textContent, id);
  const { typeKeys } = terminalHelpers(() => app);
  await until("the dock", () => b.$("#dock-content").isDisplayed());
  await b.execute((f) => (document.getElementById("folder-path").value = f), dir);
  await b.$('#folder-form button[type="submit"]').click();
  await until("the files listed", async () => (await b.$$("#folder-entries button[data-path]")).length === cases.length);

  for (const c of cases) {
    await b.$(`#folder-entries button[data-path$="/${c.name}"]`).click();
    await until(`${c.name} open`, async () => (await text("workspace-file")) === c.name);
    await b.switchFrame(await b.$("#workspace-editor"));
    try {
      const lines = c.bytes.split(/\r\n|\r|\n/).join("\n");
      await until(`${c.name} in the editor`, () =>
        b.execute((want, library) => {
          const shown = library
            ? window.monaco && monaco.editor.getEditors()[0]?.getModel()?.getValue(0, true)
            : document.querySelector("textarea")?.value;
          return typeof shown === "string" && shown.split(/\r\n|\n/).join("\n") === want;
        }, lines, library),
      );
      // Without the library there is not even its loader.
      if (!library) assert.equal(await b.execute(() => typeof require), "undefined");
      // A click, not a script, moves the window's keyboard focus into the frame.
      await b.$(library ? ".monaco-editor .view-lines" : "textarea").click();
    } finally {
      await b.switchFrame(null);
    }
    for (let i = 0; i < c.steps.length; i += 2) {
      await typeKeys(...c.steps[i].map(([kind, ...keys]) => (kind === "type" ? ["type", "--delay", "5", ...keys] : ["key", ...keys])));
      await until(`"${c.steps[i + 1]}"`, async () => (await text("workspace-file")) === c.steps[i + 1]);
    }
    // The save key saves a clean document too, so an untouched file is written again.
    await typeKeys(["key", "ctrl+s"]);
    await until(`${c.name} saved`, async () => (await text("status")) === `Saved ${c.name}`);
    assert.deepEqual(readFileSync(path.join(dir, c.name)), Buffer.from(c.want, "utf8"), c.name);
    await until(`${c.name} clean`, async () => (await text("workspace-file")) === c.name);
  }
  assert.deepEqual(app.pageErrors(), []);
}

for (const library of [true, false]) {
  test(`saving keeps every byte the user did not edit, ${library ? "in the editor library" : "in the plain text area"}`, async () => {
    const run = await start(library);
    try {
      await saveEach(run, library);
    } finally {
      await run.app.close();
    }
  });
}
