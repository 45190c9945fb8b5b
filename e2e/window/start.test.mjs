// Start-up of the real program: the stored configuration that cannot be read, the resource folder
// without its sample, and the page store that the build makes from the desktop's assets.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { createHash } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import assert from "node:assert/strict";
import { launch, makeHome, program, programEnv, startXvfb, stop, top, until } from "./harness.mjs";

const assets = path.join(top, "desktop", "assets");
const xterm = path.join(top, "npm", "node_modules", "@xterm");

test("a resource folder without the sample stops the start with status 101", async () => {
  const home = makeHome();
  const xvfb = await startXvfb();
  try {
    // The program finds its resources beside its own folder, so a copy runs on a bare one.
    mkdirSync(path.join(home.home, "app", "bin"), { recursive: true });
    mkdirSync(path.join(home.home, "app", "Resources", "console"), { recursive: true });
    const copy = path.join(home.home, "app", "bin", "kestrune");
    copyFileSync(program, copy);
    const child = spawn(copy, [], { env: programEnv(xvfb.display, home.home), stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => (stderr += chunk));
    const [code] = await once(child, "exit");
    assert.equal(code, 101);
    assert.match(stderr, /^Failed to setup app: error encountered during setup hook: No such file or directory$/m);
  } finally {
    await stop(xvfb.child);
    await home.remove();
  }
});

test("without a display the program stops with status 101 and says why", async () => {
  const home = makeHome();
  try {
    const env = programEnv("", home.home);
    delete env.DISPLAY;
    const child = spawn(program, [], { env, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => (stderr += chunk));
    const [code] = await once(child, "exit");
    assert.equal(code, 101);
    assert.match(stderr, /^could not launch Kestrune: /m);
  } finally {
    await home.remove();
  }
});

test("a configuration file that is not JSON starts the sample and stays as it was", async () => {
  let file;
  const app = await launch({
    prepare: (home) => {
      mkdirSync(home.dataDir, { recursive: true });
      file = path.join(home.dataDir, "kestrune.json");
      writeFileSync(file, '{"repo": "/nowhere",');
    },
  });
  try {
    assert.deepEqual(await app.invoke("configure", {}), {
      ok: true,
      value: { repo: null, root: null, nomad: null, consul: null },
    });
    await app.browser.switchFrame(await app.browser.$("#console"));
    const status = await until("the console", () =>
      app.browser.execute(() => fetch("/api/status").then((r) => (r.ok ? r.json() : false), () => false)),
    );
    assert.equal(status.mode, "fixture");
    assert.equal(readFileSync(file, "utf8"), '{"repo": "/nowhere",');
  } finally {
    await app.close();
  }
});

test("a stored configuration that cannot be built warns on standard error and starts the sample", async () => {
  const stored = JSON.stringify({ repo: "/nowhere", root: null, nomad: null, consul: null });
  let file;
  const app = await launch({
    binary: program,
    prepare: (home) => {
      mkdirSync(home.dataDir, { recursive: true });
      file = path.join(home.dataDir, "kestrune.json");
      writeFileSync(file, stored);
    },
  });
  try {
    assert.deepEqual(await app.invoke("configure", {}), {
      ok: true,
      value: { repo: null, root: null, nomad: null, consul: null },
    });
    // The launcher sends the program's output to this file.
    const output = readFileSync(path.join(app.home.home, "console.log"), "utf8");
    assert.match(output, /^WARN Kestrune workspace unavailable; using sample error="No such file or directory"$/m);
    assert.equal(readFileSync(file, "utf8"), stored);
  } finally {
    await app.close();
  }
});

test("the program's page store holds the desktop assets and the terminal library", async () => {
  const app = await launch({ binary: program });
  try {
    const served = async (url) => {
      await app.browser.url(url);
      return app.browser.execute(() => document.body.textContent);
    };
    assert.equal(await served("app://localhost/vendor/XTERM-LICENSE"), readFileSync(path.join(xterm, "xterm", "LICENSE"), "utf8"));
    assert.equal(await served("app://localhost/vendor/XTERM-FIT-LICENSE"), readFileSync(path.join(xterm, "addon-fit", "LICENSE"), "utf8"));
    assert.equal(await served("app://localhost/panel-adapter.js"), readFileSync(path.join(assets, "panel-adapter.js"), "utf8"));

    if (!existsSync(path.join(assets, "index.html"))) return;
    // The main page's policy carries a digest for every script of the store.
    await app.browser.url("app://localhost/index.html");
    const policy = await app.browser.executeAsync((done) => {
      document.addEventListener("securitypolicyviolation", (e) => done(e.originalPolicy), { once: true });
      fetch("http://127.0.0.1:9/").catch(() => {});
    });
    const scripts = readdirSync(assets, { recursive: true })
      .filter((f) => f.endsWith(".js"))
      .map((f) => path.join(assets, f))
      .concat([path.join(xterm, "xterm", "lib", "xterm.js"), path.join(xterm, "addon-fit", "lib", "addon-fit.js")]);
    const digests = scripts
      .map((f) => `'sha256-${createHash("sha256").update(readFileSync(f)).digest("base64")}'`)
      .sort();
    assert.ok(policy.startsWith(`default-src 'self'; script-src 'self' ${digests.join(" ")}; `), policy);
  } finally {
    await app.close();
  }
});
