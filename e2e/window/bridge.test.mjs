// The command bridge of the real program: who may call, the dispatcher's exact names, argument
// decoding with its texts, and the commands wired to the panel, the terminals and the files.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { dialogWindow, fixtureProgram, launch, pageServer, until, xdotool } from "./harness.mjs";

let app;
let server;
let configFile;

before(async () => {
  server = await pageServer((url) =>
    url.startsWith("/remote")
      ? "<title>remote</title><p>remote page</p>"
      : '<title>ide</title><iframe id="console" src="kestrune://localhost/"></iframe>',
  );
  app = await launch();
  configFile = path.join(app.home.dataDir, "kestrune.json");
});
after(async () => {
  await app?.close();
  await server?.close();
});

const prefix = (key, command) => `invalid args \`${key}\` for command \`${command}\`: `;

// A call no page but the main one may make: it would write the configuration file.
const sneakyCall = () =>
  fetch("ipc://localhost/configure", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ config: {} }),
  }).then(
    (r) => r.text().then((t) => `answered ${r.status} ${t}`),
    (e) => `refused ${e}`,
  );

test("no page but the main window's own can run a command", async () => {
  const { browser } = app;
  // The console frame and the editor frame inside the main page.
  await browser.execute(() => {
    const frame = document.createElement("iframe");
    frame.id = "editor";
    frame.src = "kestrune://localhost/workspace-editor";
    document.body.append(frame);
  });
  for (const frame of ["#console", "#editor"]) {
    await browser.switchFrame(await browser.$(frame));
    await until(`${frame} loaded`, () => browser.execute(() => document.readyState === "complete"));
    assert.equal(await browser.execute(() => typeof window.__KESTRUNE__), "undefined", frame);
    assert.match(await browser.execute(sneakyCall), /^refused/, frame);
    await browser.switchFrame(null);
  }

  // A remote page in the main window: its origin is not the program's.
  await browser.url(`http://127.0.0.1:${server.port}/remote`);
  assert.equal(await browser.execute(() => typeof window.__KESTRUNE__), "undefined");
  assert.match(await browser.execute(sneakyCall), /^refused/);
  await browser.url("app://localhost/index.html");

  // The IDE window: the bridge refuses it and its navigation filter keeps a console frame empty
  // (live.test.mjs shows that its requests on the private scheme never reach the console).
  const main = await browser.getWindowHandle();
  assert.deepEqual(await app.invoke("open_ide", { url: `http://127.0.0.1:${server.port}/ide` }), { ok: true, value: null });
  const ide = await until("the IDE window", async () => (await browser.getWindowHandles()).find((h) => h !== main));
  await browser.switchToWindow(ide);
  await until("the IDE page", async () => (await browser.getTitle()) === "ide");
  assert.match(await browser.execute(sneakyCall), /^refused/);
  await browser.switchFrame(await browser.$("#console"));
  assert.equal(await browser.execute(() => document.body?.innerHTML ?? ""), "");
  await browser.switchFrame(null);
  await browser.closeWindow();
  await browser.switchToWindow(main);

  assert.equal(existsSync(configFile), false, "a refused call wrote the configuration");
});

test("each refusal of the bridge has its text", async () => {
  const cases = [
    ["nope", {}, "Command nope not allowed by ACL"],
    ["Configure", {}, "Command Configure not allowed by ACL"],
    ["configure ", {}, "Command configure  not allowed by ACL"],
    ["plugin:dialog|save", {}, "Command plugin:dialog|save not allowed by ACL"],
    ["plugin:dialog|message", { message: "x" }, "Command plugin:dialog|message not allowed by ACL"],
    ["plugin:opener|open_url", { url: "https://example.com" }, "Command plugin:opener|open_url not allowed by ACL"],
    ["terminal_read", {}, prefix("id", "terminal_read") + "command terminal_read missing required key id"],
    ["terminal_read", { id: "1" }, prefix("id", "terminal_read") + 'invalid type: string "1", expected an unsigned 32-bit integer'],
    ["terminal_read", { id: -1 }, prefix("id", "terminal_read") + "invalid value: integer -1, expected an unsigned 32-bit integer"],
    ["terminal_read", { id: 1.5 }, prefix("id", "terminal_read") + "invalid type: floating point `1.5`, expected an unsigned 32-bit integer"],
    ["terminal_resize", { id: 1, rows: 70000, cols: 80 }, prefix("rows", "terminal_resize") + "invalid value: integer 70000, expected an unsigned 16-bit integer"],
    // cols is never decoded once rows fails.
    ["terminal_resize", { id: 1, rows: 70000 }, prefix("rows", "terminal_resize") + "invalid value: integer 70000, expected an unsigned 16-bit integer"],
    ["terminal_write", { id: 1, bytes: [1, 256] }, prefix("bytes", "terminal_write") + "invalid value: integer 256, expected an unsigned 8-bit integer"],
    ["terminal_start", { id: 1, rows: 24 }, prefix("cols", "terminal_start") + "command terminal_start missing required key cols"],
    ["browse_directory", { server: null }, prefix("path", "browse_directory") + "command browse_directory missing required key path"],
    ["read_workspace_file", { path: 5 }, prefix("path", "read_workspace_file") + "invalid type: integer 5, expected a string"],
    ["open_ide", { URL: "http://127.0.0.1/" }, prefix("url", "open_ide") + "command open_ide missing required key url"],
    ["save_proposal", { name: "x" }, prefix("text", "save_proposal") + "command save_proposal missing required key text"],
    ["configure", { config: { nomad: "http://127.0.0.1:4646" } }, "Provide both Nomad and Consul endpoints"],
    // Options that are no map open no picker.
    ["plugin:dialog|open", { options: 5 }, prefix("options", "plugin:dialog|open") + "invalid type: integer 5, expected a map"],
    ["plugin:dialog|open", { options: [true] }, prefix("options", "plugin:dialog|open") + "invalid type: a sequence, expected a map"],
    ["plugin:dialog|open", { options: "directory" }, prefix("options", "plugin:dialog|open") + 'invalid type: string "directory", expected a map'],
  ];
  for (const [name, args, error] of cases)
    assert.deepEqual(await app.invoke(name, args), { ok: false, error }, `${name} ${JSON.stringify(args)}`);
  // Keys that no argument uses, `app` and `state` among them, are ignored; an id never started
  // reads as closed.
  assert.deepEqual(await app.invoke("terminal_read", { id: 7, app: 1, state: 2 }), {
    ok: true,
    value: { bytes: [], closed: true },
  });
  assert.equal(existsSync(configFile), false);
});

test("configure answers the active configuration and applies a new one", async () => {
  const empty = { repo: null, root: null, nomad: null, consul: null };
  assert.deepEqual(await app.invoke("configure", {}), { ok: true, value: empty });
  assert.deepEqual(await app.invoke("configure", { config: null }), { ok: true, value: empty });
  assert.equal(existsSync(configFile), false);
  const repo = path.join(app.home.home, "data");
  assert.deepEqual(await app.invoke("configure", { config: { repo, extra: 1 } }), { ok: true, value: { ...empty, repo } });
  assert.deepEqual(JSON.parse(readFileSync(configFile, "utf8")), { ...empty, repo });
  assert.deepEqual(await app.invoke("configure", { config: {} }), { ok: true, value: empty });
  assert.equal(readFileSync(configFile, "utf8"), '{"repo":null,"root":null,"nomad":null,"consul":null}');
});

// A body that JSON.stringify cannot write, posted as the page's own bridge posts it.
const rawCall = (name, body) =>
  app.browser.execute(
    (n, b) => fetch(`ipc://localhost/${n}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: b })
      .then((r) => r.text().then((t) => ({ status: r.status, text: t }))),
    name,
    body,
  );

test("a server with a key given twice is refused; elsewhere the last value counts", async () => {
  const twice = '{"destination":"-oProxyCommand=touch pwned","destination":"web"}';
  for (const [name, body, key] of [
    ["browse_directory", `{"server":${twice},"path":"."}`, "destination"],
    ["read_workspace_file", `{"server":${twice},"path":"a"}`, "destination"],
    ["write_workspace_file", `{"server":${twice},"path":"a","text":""}`, "destination"],
    ["terminal_start", '{"id":9,"server":{"destination":"web","port":22,"port":0},"path":null,"rows":24,"cols":80}', "port"],
  ]) {
    assert.deepEqual(await rawCall(name, body), {
      status: 400,
      text: `${prefix("server", name)}duplicate field \`${key}\``,
    }, name);
  }
  assert.deepEqual(await app.invoke("terminal_read", { id: 9 }), { ok: true, value: { bytes: [], closed: true } });
  // Only the argument that is kept counts, and a repeated key of a configuration keeps its last value.
  const home = app.home.home;
  const listing = await rawCall("browse_directory", `{"server":${twice},"server":null,"path":${JSON.stringify(home)}}`);
  assert.equal(listing.status, 200, listing.text);
  const active = await rawCall("configure", `{"config":{"repo":"/nowhere","repo":${JSON.stringify(home)}}}`);
  assert.deepEqual(active, { status: 200, text: JSON.stringify({ repo: home, root: null, nomad: null, consul: null }) });
  assert.equal((await app.invoke("configure", { config: {} })).ok, true);
});

test("the terminal and file commands run through the bridge", async () => {
  const home = app.home.home;
  assert.deepEqual(await app.invoke("workspace_home", {}), { ok: true, value: home });
  const file = path.join(home, "notes.txt");
  writeFileSync(file, "old");
  assert.deepEqual(await app.invoke("write_workspace_file", { path: file, text: "ünï\n" }), { ok: true, value: null });
  assert.deepEqual(await app.invoke("read_workspace_file", { server: null, path: file }), { ok: true, value: "ünï\n" });
  const listing = await app.invoke("browse_directory", { path: home });
  assert.ok(listing.value.some((e) => e.name === "notes.txt" && e.directory === false), JSON.stringify(listing));

  assert.deepEqual(await app.invoke("terminal_start", { id: 1, server: null, path: home, rows: 24, cols: 80 }), { ok: true, value: null });
  const bytes = [...Buffer.from("echo bridged-$((6*7))\n")];
  assert.deepEqual(await app.invoke("terminal_write", { id: 1, bytes }), { ok: true, value: null });
  assert.deepEqual(await app.invoke("terminal_resize", { id: 1, rows: 30, cols: 100 }), { ok: true, value: null });
  let seen = "";
  await until("the shell's answer", async () => {
    const out = await app.invoke("terminal_read", { id: 1 });
    assert.equal(out.ok, true, JSON.stringify(out));
    seen += Buffer.from(out.value.bytes).toString("utf8");
    return seen.includes("bridged-42");
  });
  assert.deepEqual(await app.invoke("terminal_stop", { id: 1 }), { ok: true, value: null });
});

test("the folder picker is granted to the page", async () => {
  const picked = app.invoke("plugin:dialog|open", { options: { directory: true, multiple: false } });
  const dialog = await dialogWindow(app.env, fixtureProgram);
  await xdotool(app.env, "windowfocus", "--sync", dialog);
  await xdotool(app.env, "key", "Escape");
  assert.deepEqual(await picked, { ok: true, value: null });
});
