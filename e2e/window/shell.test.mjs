// The shell's automation hooks: WebKitWebDriver starts the shell's fixture program under a private
// Xvfb and drives its real window, page store and command bridge. Xvfb and the driver are started
// here and stopped by their pid.
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath, pathToFileURL } from "node:url";
import { programEnv, startDriver, startXvfb, stop } from "./harness.mjs";

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const build = process.env.KESTRUNE_BUILD ?? path.join(top, "build");
const { remote } = await import(
  pathToFileURL(path.join(top, "npm", "node_modules", "webdriverio", "build", "node.js")).href
);

let xvfb;
let driver;
let browser;
let home;

before(async () => {
  home = mkdtempSync(path.join(os.tmpdir(), "shell-e2e-"));
  xvfb = await startXvfb();
  const env = programEnv(xvfb.display, home);
  driver = await startDriver(env);
  browser = await remote({
    hostname: "127.0.0.1",
    port: driver.port,
    logLevel: "error",
    capabilities: {
      "webkitgtk:browserOptions": { binary: path.join(build, "tests", "shell-fixture-app"), args: [] },
    },
  });
});

after(async () => {
  if (browser) await browser.deleteSession().catch(() => {});
  await stop(driver?.child);
  await stop(xvfb?.child);
  // The web process may still be writing its caches as it goes down.
  if (home) rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

test("the driver gets the program's own main window with its page", async () => {
  assert.equal(await browser.getUrl(), "app://localhost/index.html");
  assert.equal(await browser.getTitle(), "Shell test page");
  assert.equal(await browser.execute(() => typeof window.__SHELL__.core.invoke), "function");
  const size = await browser.execute(() => [window.innerWidth, window.innerHeight]);
  assert.deepEqual(size, [800, 600]);
});

test("a click in the page reaches a granted command through the bridge", async () => {
  await browser.$("#call").click();
  const out = await browser.$("#out");
  await out.waitUntil(async () => (await out.getText()).includes("clicked"));
  assert.deepEqual(JSON.parse(await out.getText()), { args: { clicked: true }, window: "main" });
});

test("a command outside the grants is refused with its text", async () => {
  const got = await browser.execute(() =>
    window.__SHELL__.core.invoke("secret", {}).then(
      () => "ran",
      (e) => String(e),
    ),
  );
  assert.equal(got, "Command secret not allowed by ACL");
});

test("the private scheme's frame loads inside the page", async () => {
  await browser.switchFrame(await browser.$("#frame"));
  assert.equal(await browser.$("#framed").getText(), "framed");
  await browser.switchFrame(null);
});

test("ending the session closes the program's window", async () => {
  // Without a close handler on the view the driver answers "no such window" here.
  await browser.deleteSession();
  browser = null;
});
