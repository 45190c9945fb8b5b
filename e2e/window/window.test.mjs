// The main window of the real program over a small test page store: the store's look-ups, the
// window's geometry and colour, the policy it is served with, a command at load and the console in
// its frame on the private scheme.
import { createHash } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { firstPixel, launch, top, until } from "./harness.mjs";

const pages = path.join(top, "desktop", "tests", "main", "pages");
let app;

before(async () => {
  app = await launch();
});
after(async () => {
  await app?.close();
});

function digestsOf(files) {
  return files
    .map((f) => `'sha256-${createHash("sha256").update(readFileSync(f)).digest("base64")}'`)
    .sort();
}

test("a command called as the page loads finds the program set up", async () => {
  assert.deepEqual(await app.invoke("workspace_home", {}), { ok: true, value: app.home.home });
});

test("the page store answers exact paths and falls back as a single-page site does", async () => {
  const cases = [
    ["app://localhost/other", "fixture other"],
    ["app://localhost/other.html", "fixture other"],
    ["app://localhost/sub", "fixture sub"],
    ["app://localhost/sub/", "fixture sub"],
    ["app://localhost/no/such/page", "fixture index"],
    ["app://localhost/", "fixture index"],
  ];
  for (const [url, text] of cases) {
    await app.browser.url(url);
    assert.equal(await app.browser.$("#page").getText(), text, url);
  }
  await app.browser.url("app://localhost/index.html");
});

test("the page is served with the window policy and the store's script digests", async () => {
  // A connection the policy refuses reports the whole policy text.
  const policy = await app.browser.executeAsync((done) => {
    fetch("http://127.0.0.1:9/").catch(() => {});
    const wait = () => (window.violations.length ? done(window.violations[0].policy) : setTimeout(wait, 20));
    wait();
  });
  const scripts = readdirSync(pages, { recursive: true })
    .filter((f) => f.endsWith(".js"))
    .map((f) => path.join(pages, f));
  assert.equal(
    policy,
    `default-src 'self'; script-src 'self' ${digestsOf(scripts).join(" ")}; ` +
      "style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: http://ipc.localhost; " +
      "frame-src kestrune: http://kestrune.localhost https://kestrune.localhost",
  );
});

test("the window opens at 1440 x 960 on the dark colour and keeps its minimum size", async () => {
  assert.deepEqual(await app.browser.execute(() => [innerWidth, innerHeight]), [1440, 960]);
  // The page has no background of its own at the corner, so the view's colour shows there.
  assert.deepEqual(firstPixel(await app.browser.takeScreenshot()).slice(0, 3), [7, 9, 13]);
  await app.browser.setWindowRect(null, null, 600, 400);
  const size = await until("the resize", async () => {
    const s = await app.browser.execute(() => [innerWidth, innerHeight]);
    return s[0] !== 1440 && s;
  });
  assert.deepEqual(size, [1000, 680]);
});

test("the console is served on the private scheme inside the page's frame", async () => {
  await app.browser.switchFrame(await app.browser.$("#console"));
  try {
    assert.equal(await app.browser.execute(() => location.origin), "kestrune://localhost");
    await until("the console page", async () => (await app.browser.$("#workspace-gate").isExisting()));
    // The desktop's adapter script is part of the console's script here.
    await until("the adapter", () =>
      app.browser.execute(() => document.getElementById("workspace-gate-status").textContent.includes("Kestrune window")),
    );
    // The snapshot route answers through the panel.
    const snapshot = await app.browser.execute(() => fetch("/api/snapshot").then((r) => r.json()));
    assert.equal(snapshot.mode, "fixture");
  } finally {
    await app.browser.switchFrame(null);
  }
});
