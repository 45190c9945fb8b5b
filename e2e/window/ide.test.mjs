// The IDE window and the system opener behind open_ide, and proposals saved through the real save
// dialog (driven with xdotool, as a user would).
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { dialogWindow, fixtureProgram, launch, pageServer, until, xdotool } from "./harness.mjs";

let app;
let ide;
let other;

before(async () => {
  other = await pageServer((url) => `<title>other ${url}</title>`);
  ide = await pageServer((url) =>
    url.startsWith("/links")
      ? `<title>links</title>
         <a id="refused-host" href="http://localhost:${ide.port}/localhost-page">localhost</a>
         <a id="refused-tls" href="https://127.0.0.1:${ide.port}/tls-page">https</a>
         <a id="allowed" href="http://127.0.0.1:${other.port}/followed">other port</a>`
      : `<title>ide ${url}</title>`,
  );
  app = await launch();
});
after(async () => {
  await app?.close();
  await ide?.close();
  await other?.close();
});

const opened = () => (existsSync(app.home.opened) ? readFileSync(app.home.opened, "utf8").split("\n").filter(Boolean) : []);

async function ideWindow() {
  const main = await app.browser.getWindowHandle();
  return until("the IDE window", async () => (await app.browser.getWindowHandles()).find((h) => h !== main));
}

async function inWindow(handle, fn) {
  const back = await app.browser.getWindowHandle();
  await app.browser.switchToWindow(handle);
  try {
    return await fn();
  } finally {
    await app.browser.switchToWindow(back);
  }
}

const urlOf = (handle, want) =>
  inWindow(handle, () => until(want, async () => ((await app.browser.getUrl()) === want ? want : false)));

test("a loopback IDE opens in one window that later addresses reuse", async () => {
  const first = `http://127.0.0.1:${ide.port}/ide/?token=abc#files`;
  assert.deepEqual(await app.invoke("open_ide", { url: first }), { ok: true, value: null });
  const handle = await ideWindow();
  await urlOf(handle, first);
  assert.equal(await inWindow(handle, () => app.browser.getTitle()), "ide /ide/?token=abc");

  // 127.1 is 127.0.0.1; another port navigates the same window.
  assert.deepEqual(await app.invoke("open_ide", { url: `http://127.1:${other.port}/second` }), { ok: true, value: null });
  await urlOf(handle, `http://127.0.0.1:${other.port}/second`);
  assert.equal((await app.browser.getWindowHandles()).length, 2);
  assert.deepEqual(opened(), []);
});

test("inside the IDE window only http on 127.0.0.1 is followed", async () => {
  const handle = await ideWindow();
  await inWindow(handle, async () => {
    await app.browser.url(`http://127.0.0.1:${ide.port}/links`);
    await app.browser.$("#refused-host").click();
    await app.browser.$("#refused-tls").click();
    await app.browser.$("#allowed").click();
    await until("the followed link", async () => (await app.browser.getTitle()) === "other /followed");
  });
  assert.deepEqual(
    ide.seen.filter((s) => s.includes("-page")),
    [],
    "a refused link reached the server",
  );
});

test("other acceptable addresses go to the system browser, bad ones nowhere", async () => {
  const handle = await ideWindow();
  const before = await inWindow(handle, () => app.browser.getUrl());
  const toBrowser = ["https://127.0.0.1:8443/ide", "http://localhost:8080/", "http://[::1]:8080/", "https://IDE.example.com/x#y"];
  for (const url of toBrowser) assert.deepEqual(await app.invoke("open_ide", { url }), { ok: true, value: null }, url);
  const want = ["https://127.0.0.1:8443/ide", "http://localhost:8080/", "http://[::1]:8080/", "https://ide.example.com/x#y"];
  await until("the opener", () => opened().length === want.length);
  assert.deepEqual(opened(), want);

  const refused = [
    ["http://user@127.0.0.1:8080/", "Use an HTTP(S) capability URL without credentials"],
    ["http://user:pw@127.0.0.1:8080/", "Use an HTTP(S) capability URL without credentials"],
    ["ftp://127.0.0.1/", "Use an HTTP(S) capability URL without credentials"],
    ["file:///etc/hosts", "Use an HTTP(S) capability URL without credentials"],
    ["127.0.0.1:8080", "Invalid IDE URL"],
    ["no scheme", "Invalid IDE URL"],
  ];
  for (const [url, error] of refused) assert.deepEqual(await app.invoke("open_ide", { url }), { ok: false, error }, url);
  assert.equal(opened().length, want.length);
  assert.equal(await inWindow(handle, () => app.browser.getUrl()), before);
});

async function answerDialog(keys) {
  const dialog = await dialogWindow(app.env, fixtureProgram);
  await xdotool(app.env, "windowfocus", "--sync", dialog);
  for (const k of keys) await xdotool(app.env, ...k);
}

test("a proposal is saved where the user chooses", async () => {
  const target = path.join(app.home.home, "chosen.hcl");
  const saving = app.invoke("save_proposal", { name: "ops/nomad/web.nomad.hcl", text: "job \"web\" {}\n" });
  await answerDialog([
    ["key", "--clearmodifiers", "ctrl+a"],
    ["type", "--delay", "2", target],
    ["key", "Return"],
  ]);
  assert.deepEqual(await saving, { ok: true, value: true });
  assert.equal(readFileSync(target, "utf8"), 'job "web" {}\n');
});

test("a cancelled dialog writes nothing; an oversized proposal shows none", async () => {
  const saving = app.invoke("save_proposal", { name: "notes/", text: "x" });
  await answerDialog([["key", "Escape"]]);
  assert.deepEqual(await saving, { ok: true, value: false });

  const limit = 1048576;
  assert.deepEqual(await app.invoke("save_proposal", { name: "big.txt", text: "a".repeat(limit + 1) }), {
    ok: false,
    error: "Proposal exceeds 1 MiB",
  });
  // Exactly the limit gets its dialog.
  const atLimit = app.invoke("save_proposal", { name: "big.txt", text: "a".repeat(limit) });
  await answerDialog([["key", "Escape"]]);
  assert.deepEqual(await atLimit, { ok: true, value: false });
});
