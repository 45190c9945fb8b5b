// The workspace dock in Chromium with a recording bridge: saved ssh targets, the explorer and its
// paths, terminals with their read loop and ordered writes, and the configuration moving it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { launchBrowser, top } from "./harness.mjs";
import { Bridge, listing, openDesktop, sampleTree, text } from "./desktop-harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

const key = "kestrune.sshProfiles";
const tree = () => ({
  ...sampleTree,
  "/srv": [{ name: "app", directory: true }],
  "/srv/app": [{ name: "compose.yaml", directory: false }],
});
const desktop = (options = {}) => openDesktop(browser, { bridge: new Bridge({ tree: tree() }), ...options });
const waitText = (page, id, want) =>
  page.waitForFunction(([i, w]) => document.getElementById(i).textContent === w, [id, want]);
const options = (page) => page.evaluate(() =>
  [...document.querySelectorAll("#saved-targets option")].map((o) => [o.value, o.textContent]));
const stored = (page) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), key);
// What the shown emulator draws, row by row.
const screen = (page) => page.evaluate(() => {
  const rows = document.querySelector("#terminal .terminal-session:not([hidden]) .xterm-rows");
  return rows ? [...rows.children].map((row) => row.textContent.trimEnd()).join("\n").trimEnd() : "";
});
const shown = (page, id) => page.evaluate((i) => !document.getElementById(i).hidden, id);

test("saved targets are read from local storage, keeping only well-formed profiles", async () => {
  const cases = [
    { name: "absent", storage: {}, options: [], group: false, status: "Terminal closed" },
    {
      name: "mixed entries",
      storage: { [key]: JSON.stringify([
        { destination: "build-01", port: null, path: "." },
        { destination: "ops@db.lan", port: 2222, path: "/srv" },
        { destination: "no-path.lan", port: 22 },
        { destination: 7, path: "/" },
        null,
      ]) },
      options: [["0", "build-01"], ["1", "ops@db.lan · port 2222"]],
      group: true,
      status: "Terminal closed",
    },
    { name: "not JSON", storage: { [key]: "{broken" }, options: [], group: false, status: "Saved SSH profiles could not be read" },
    { name: "not a list", storage: { [key]: '{"destination":"x","path":"."}' }, options: [], group: false, status: "Terminal closed" },
  ];
  for (const c of cases) {
    const { page, problems, close } = await desktop({ storage: c.storage });
    try {
      assert.deepEqual(await options(page), c.options, c.name);
      assert.equal(await shown(page, "saved-targets"), c.group, c.name);
      assert.equal(await text(page, "terminal-status"), c.status, c.name);
      assert.equal(await page.inputValue("#workspace-target"), "", c.name);
      assert.deepEqual(problems, [], c.name);
    } finally {
      await close();
    }
  }
});

test("Save & connect stores the profile, replacing the same destination and port, and connects", async () => {
  const { page, bridge, close } = await desktop({ storage: { [key]: JSON.stringify([{ destination: "ops@db.lan", port: 2222, path: "/srv" }]) } });
  try {
    const save = async (destination, port, start) => {
      await page.click("#add-server");
      assert.equal(await page.evaluate(() => document.activeElement.id), "server-target");
      await page.fill("#server-target", destination);
      await page.fill("#server-port", port);
      await page.fill("#server-path", start);
      await page.click("#server-form button[type=submit]");
    };
    await save("  ops@db.lan ", "2222", " /srv/app ");
    await bridge.until("terminal_start");
    assert.deepEqual(await stored(page), [{ destination: "ops@db.lan", port: 2222, path: "/srv/app" }]);
    assert.equal(await page.evaluate(() => document.getElementById("server-dialog").open), false);
    assert.deepEqual(await page.evaluate(() => [document.getElementById("workspace-target").value, selectedServer()]),
      ["0", { destination: "ops@db.lan", port: 2222, path: "/srv/app" }]);
    const start = bridge.named("terminal_start")[0].args;
    assert.deepEqual({ ...start, rows: undefined, cols: undefined },
      { id: 1, server: { destination: "ops@db.lan", port: 2222, path: "/srv/app" }, path: "/srv/app", rows: undefined, cols: undefined });
    await waitText(page, "folder-status", "");
    assert.deepEqual(bridge.named("browse_directory").at(-1).args,
      { server: { destination: "ops@db.lan", port: 2222, path: "/srv/app" }, path: "/srv/app" });
    assert.deepEqual(await listing(page), ["↑ Parent directory", "compose.yaml"]);
    assert.equal(await text(page, "start-terminal"), "Connect via SSH here");
    assert.deepEqual([await shown(page, "forget-server"), await shown(page, "pick-folder")], [true, false]);

    // Same destination, other port: a second profile. Its login directory is sent as no path.
    await save("ops@db.lan", "", "");
    await bridge.until("terminal_start", 2);
    assert.deepEqual(await stored(page), [
      { destination: "ops@db.lan", port: 2222, path: "/srv/app" },
      { destination: "ops@db.lan", port: null, path: "." },
    ]);
    assert.deepEqual(await options(page), [["0", "ops@db.lan · port 2222"], ["1", "ops@db.lan"]]);
    assert.equal(bridge.named("terminal_start")[1].args.path, null);

    // Forget the selected one: back to the local machine.
    await page.click("#forget-server");
    await waitText(page, "folder-status", "");
    assert.deepEqual(await stored(page), [{ destination: "ops@db.lan", port: 2222, path: "/srv/app" }]);
    assert.deepEqual(await page.evaluate(() => [document.getElementById("workspace-target").value, selectedServer()]), ["", null]);
    assert.equal(await shown(page, "forget-server"), false);
    assert.equal(await text(page, "start-terminal"), "Open terminal here");
    assert.deepEqual(bridge.named("browse_directory").at(-1).args, { server: null, path: "/home/operator" });
  } finally {
    await close();
  }
});

test("the dialog refuses destinations the page does not accept, and a storage failure", async () => {
  const { page, bridge, close } = await desktop();
  try {
    const cases = [
      ["-oProxyCommand=sh", false],
      ["db lan", false],
      ["_ops@db.lan", false],
      ["ops@db.lan -p 22", false],
      ["ops@@db.lan", false],
      ["o_ps@db_lan", true],
      ["ops@_db.lan", true],
      ["ops@[::1]", false],
      ["Build-01.LAN:22", true],
    ];
    for (const [destination, accepted] of cases) {
      await page.evaluate(() => { localStorage.removeItem("kestrune.sshProfiles"); });
      await page.click("#add-server");
      assert.equal(await shown(page, "server-error"), false, destination);
      await page.fill("#server-target", destination);
      await page.click("#server-form button[type=submit]");
      if (accepted) {
        await page.waitForFunction(() => !document.getElementById("server-dialog").open);
        assert.equal((await stored(page)).at(-1).destination, destination);
        await bridge.until("terminal_start", bridge.named("terminal_start").length);
      } else {
        assert.equal(await text(page, "server-error"), "Enter an SSH host, alias or user@host.", destination);
        assert.equal(await shown(page, "server-error"), true, destination);
        assert.equal(await page.evaluate(() => localStorage.getItem("kestrune.sshProfiles")), null, destination);
        await page.click("#server-dialog [data-close=server-dialog]");
      }
    }
    // The form's own range check comes first.
    await page.click("#add-server");
    await page.fill("#server-target", "db.lan");
    await page.fill("#server-port", "70000");
    await page.click("#server-form button[type=submit]");
    assert.equal(await page.evaluate(() => document.getElementById("server-dialog").open), true);
    assert.equal(await shown(page, "server-error"), false);

    await page.fill("#server-port", "");
    await page.evaluate(() => {
      Storage.prototype.setItem = () => { throw new DOMException("The quota has been exceeded.", "QuotaExceededError"); };
    });
    const before = await options(page);
    await page.click("#server-form button[type=submit]");
    assert.equal(await text(page, "server-error"), "QuotaExceededError: The quota has been exceeded.");
    assert.deepEqual(await options(page), before);
  } finally {
    await close();
  }
});

test("the explorer lists directories first, builds parent and child paths, and notes full and empty listings", async () => {
  const bridge = new Bridge({ tree: tree() });
  bridge.tree["/big"] = Array.from({ length: 5000 }, (_, i) => ({ name: `f${i}`, directory: false }));
  bridge.tree["/almost"] = bridge.tree["/big"].slice(1);
  bridge.tree["/srv/app"].push({ name: "<img src=x id=injected>", directory: false });
  const { page, problems, close } = await desktop({ bridge });
  try {
    // On this machine both frames are asked for on the private scheme.
    assert.deepEqual(await page.evaluate(() => framed.map(([id, url]) => [id, url.replace(/=\d+$/, "=N")])),
      [["console", "kestrune://localhost/?reload=N"], ["workspace-editor", "kestrune://localhost/workspace-editor"]]);
    const browsed = () => bridge.named("browse_directory").at(-1).args.path;
    assert.deepEqual(await listing(page), ["↑ Parent directory", "infra/", "notes/", ".profile", "README.md"]);
    assert.equal(await page.getAttribute("#folder-entries button:text-is('README.md')", "data-path"), "/home/operator/README.md");

    const steps = [
      { click: "infra/", path: "/home/operator/infra", status: "" },
      { click: "↑ Parent directory", path: "/home/operator/infra/..", status: "" },
      // The page leaves ".." to the native side.
      { click: "notes/", path: "/home/operator/infra/../notes", status: "Empty directory" },
      { type: "/", path: "/", status: "" },
      { click: "↑ Parent directory", path: "/", status: "" },
      { click: "srv/", path: "/srv", status: "" },
      { type: "/srv/", path: "/srv/", status: "" },
      { click: "app/", path: "/srv/app", status: "", rows: ["↑ Parent directory", "compose.yaml", "<img src=x id=injected>"] },
      { type: "/big", path: "/big", status: "Showing up to 5,000 entries" },
      { type: "/almost", path: "/almost", status: "" },
    ];
    for (const step of steps) {
      const count = bridge.named("browse_directory").length;
      if (step.click) {
        await page.click(`#folder-entries button:text-is("${step.click}")`);
      } else {
        await page.fill("#folder-path", step.type);
        await page.click("#folder-form button[type=submit]");
      }
      await bridge.until("browse_directory", count + 1);
      await page.waitForFunction(() => document.getElementById("folder-status").textContent !== "Reading directory…");
      assert.equal(browsed(), step.path, JSON.stringify(step));
      assert.equal(await text(page, "folder-status"), step.status, JSON.stringify(step));
      assert.equal(await page.inputValue("#folder-path"), step.path);
      if (step.rows) assert.deepEqual(await listing(page), step.rows);
    }
    assert.equal(await page.locator("#injected").count(), 0);

    // A failed listing puts the previous directory back and shows the native text.
    await page.fill("#folder-path", "/nowhere");
    await page.click("#folder-form button[type=submit]");
    await waitText(page, "folder-status", "No such file or directory (os error 2)");
    assert.equal(await page.inputValue("#folder-path"), "/almost");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a Windows machine joins local paths with backslashes and servers with slashes", async () => {
  const bridge = new Bridge({ home: "C:\\Users\\op\\" });
  bridge.handlers.browse_directory = () => [{ name: "infra", directory: true }];
  const { page, close } = await openDesktop(browser, { bridge, windows: true });
  try {
    await page.waitForFunction(() => document.getElementById("folder-path").value === "C:\\Users\\op\\" &&
      document.querySelectorAll("#folder-entries button").length === 2);
    const visits = [];
    for (const button of ["infra/", "↑ Parent directory"]) {
      const count = bridge.named("browse_directory").length;
      await page.click(`#folder-entries button:text-is("${button}")`);
      visits.push((await bridge.until("browse_directory", count + 1)).args.path);
      await page.waitForFunction(() => document.getElementById("folder-status").textContent === "");
    }
    assert.deepEqual(visits, ["C:\\Users\\op\\infra", "C:\\Users\\op\\infra\\.."]);
    await page.evaluate(() => localStorage.setItem("kestrune.sshProfiles", JSON.stringify([{ destination: "db.lan", port: null, path: "/srv/" }])));
    await page.reload();
    await page.selectOption("#workspace-target", "0");
    await page.waitForFunction(() => document.querySelectorAll("#folder-entries button").length === 2);
    await page.click('#folder-entries button:text-is("infra/")');
    assert.equal((await bridge.until("browse_directory", bridge.named("browse_directory").length)).args.path, "/srv/infra");
  } finally {
    await close();
  }
});

test("a listing overtaken by a target switch or a newer listing is dropped", async () => {
  const storage = { [key]: JSON.stringify([{ destination: "db.lan", port: null, path: "/srv" }]) };
  const { page, bridge, close } = await desktop({ storage });
  try {
    const held = bridge.hold("browse_directory");
    await page.click('#folder-entries button:text-is("infra/")');
    await page.selectOption("#workspace-target", "0");
    await bridge.until("browse_directory", bridge.named("browse_directory").length);
    assert.equal(held.length, 2);
    assert.equal(await text(page, "folder-status"), "Reading directory…");
    // The newer listing answers first; the older one's answer and error come too late.
    held[1].answer([{ name: "app", directory: true }]);
    await page.waitForFunction(() => document.querySelectorAll("#folder-entries button").length === 2);
    held[0].answer([{ name: "stale", directory: false }]);
    // A call made after the stale answer returns after the page has seen it.
    await page.evaluate(() => invoke("workspace_home"));
    assert.deepEqual(await listing(page), ["↑ Parent directory", "app/"]);
    assert.equal(await page.inputValue("#folder-path"), "/srv");
    const again = held.length;
    await page.fill("#folder-path", "/srv/app");
    await page.click("#folder-form button[type=submit]");
    await page.fill("#folder-path", "/srv/other");
    await page.click("#folder-form button[type=submit]");
    while (held.length < again + 2) await bridge.until("browse_directory", bridge.named("browse_directory").length + 1);
    held[again + 1].answer([]);
    await waitText(page, "folder-status", "Empty directory");
    held[again].fail("Permission denied (os error 13)");
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.deepEqual(await listing(page), ["↑ Parent directory"]);
    assert.equal(await text(page, "folder-status"), "Empty directory");
    assert.equal(await page.inputValue("#folder-path"), "/srv/other");
  } finally {
    await close();
  }
});

test("a local terminal: start, draw output, type, close; sessions follow the explorer's directory", async () => {
  const { page, bridge, problems, close } = await desktop();
  try {
    await page.click("#start-terminal");
    const start = (await bridge.until("terminal_start")).args;
    assert.equal(start.id, 1);
    assert.equal(start.server, null);
    assert.equal(start.path, "/home/operator");
    assert.ok(start.rows > 5 && start.cols > 40, JSON.stringify(start));
    await page.waitForFunction(() => document.querySelector("#terminal .xterm-rows")?.textContent.includes("operator@kestrune"));
    assert.equal(await text(page, "terminal-status"), "Local machine · /home/operator");
    assert.equal(await shown(page, "disconnect"), true);
    assert.equal(await page.inputValue("#terminal-sessions"), "1");

    await page.keyboard.type("uptime\r");
    await page.waitForFunction(() => document.querySelector("#terminal .xterm-rows").textContent.includes("$ uptime"));
    const typed = bridge.named("terminal_write").map((c) => c.args.bytes).flat();
    assert.equal(Buffer.from(typed).toString(), "uptime\r");
    assert.ok(bridge.named("terminal_write").every((c) => c.args.id === 1));
    bridge.output(1, "\r\n 14:02:11 up 3 days,  load average: 0.08\r\n");
    await page.waitForFunction(() => document.querySelector("#terminal .xterm-rows").textContent.includes("load average"));
    assert.match(await screen(page), /^operator@kestrune:~\$ uptime\noperator@kestrune:~\$\s*\n 14:02:11 up 3 days/);

    // Another directory has none of this session: it hides until the directory comes back.
    await page.click('#folder-entries button:text-is("infra/")');
    await waitText(page, "terminal-status", "Terminal closed");
    assert.deepEqual([await shown(page, "disconnect"), await page.inputValue("#terminal-sessions")], [false, ""]);
    assert.equal(await page.evaluate(() => document.querySelector("#terminal-sessions option[value='1']").hidden), true);
    await page.click('#folder-entries button:text-is("↑ Parent directory")');
    await bridge.until("browse_directory", bridge.named("browse_directory").length);
    await page.fill("#folder-path", "/home/operator");
    await page.click("#folder-form button[type=submit]");
    await waitText(page, "terminal-status", "Local machine · /home/operator");

    // Resizing the window resizes the session.
    await page.setViewportSize({ width: 1100, height: 760 });
    const resize = await bridge.until("terminal_resize");
    assert.equal(resize.args.id, 1);
    assert.ok(resize.args.cols < start.cols, JSON.stringify(resize.args));

    await page.click("#disconnect");
    await waitText(page, "terminal-status", "Terminal closed");
    assert.deepEqual(bridge.named("terminal_stop").map((c) => c.args), [{ id: 1 }]);
    assert.deepEqual([await shown(page, "disconnect"), await page.locator("#terminal-sessions option").count(),
      await page.locator("#terminal .terminal-session").count()], [false, 1, 0]);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a session that ends stays readable, marked ended, and is read no more", async () => {
  const { page, bridge, close } = await desktop();
  try {
    await page.click("#start-terminal");
    await bridge.until("terminal_read");
    bridge.output(1, "logout\r\n");
    bridge.end(1);
    await waitText(page, "terminal-status", "Session ended · Local machine · /home/operator");
    assert.equal(await page.locator("#terminal-sessions option[value='1']").textContent(), "Local machine · /home/operator (ended)");
    await page.waitForFunction(() => document.querySelector("#terminal .xterm-rows").textContent.includes("[Session ended]"));
    assert.match(await screen(page), /logout\n\n\[Session ended\]$/);
    const reads = bridge.named("terminal_read").length;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 150)));
    assert.equal(bridge.named("terminal_read").length, reads);
    // Typing into an ended session sends nothing.
    await page.click("#terminal");
    await page.keyboard.type("ls\r");
    assert.equal(bridge.named("terminal_write").length, 0);
    await page.click("#disconnect");
    await waitText(page, "terminal-status", "Terminal closed");
  } finally {
    await close();
  }
});

test("a refused start shows the native text; later ids go on counting", async () => {
  const bridge = new Bridge({ tree: tree() });
  // A page loaded again in the same run meets sessions of the earlier page.
  bridge.terminals.set(1, { output: [], ended: false, input: [] });
  const { page, close } = await desktop({ bridge });
  try {
    await page.click("#start-terminal");
    await waitText(page, "terminal-status", "Terminal session already exists");
    assert.deepEqual([await page.locator("#terminal .terminal-session").count(), await page.isEnabled("#start-terminal")], [0, true]);
    await page.click("#start-terminal");
    await waitText(page, "terminal-status", "Local machine · /home/operator");
    assert.deepEqual(bridge.named("terminal_start").map((c) => c.args.id), [1, 2]);
  } finally {
    await close();
  }
});

test("reads, writes and closes that fail go to the header's status line", async () => {
  const cases = [
    { name: "read", command: "terminal_read", act: async () => {} },
    { name: "write", command: "terminal_write", act: (page) => page.keyboard.type("x") },
    { name: "stop", command: "terminal_stop", act: (page) => page.click("#disconnect") },
  ];
  for (const c of cases) {
    const { page, bridge, close } = await desktop();
    try {
      if (c.command !== "terminal_read") {
        await page.click("#start-terminal");
        await bridge.until("terminal_read");
      }
      bridge.handlers[c.command] = () => { throw `${c.name} failed: Broken pipe (os error 32)`; };
      if (c.command === "terminal_read") await page.click("#start-terminal");
      await c.act(page);
      await waitText(page, "status", `${c.name} failed: Broken pipe (os error 32)`);
      assert.notEqual(await text(page, "terminal-status"), "Terminal closed", c.name);
    } finally {
      await close();
    }
  }
});

test("one pasted data event of 20000 bytes goes out as 8192, 8192 and 3616 bytes, a refused piece again", async () => {
  const { page, bridge, close } = await desktop();
  try {
    await page.click("#start-terminal");
    await bridge.until("terminal_read");
    const writes = bridge.hold("terminal_write");
    const pasted = Array.from({ length: 20000 }, (_, i) => String.fromCharCode(97 + (i % 26))).join("");
    await page.evaluate((data) => {
      const area = document.querySelector("#terminal .xterm-helper-textarea");
      const clipboardData = new DataTransfer();
      clipboardData.setData("text/plain", data);
      area.dispatchEvent(new ClipboardEvent("paste", { clipboardData, bubbles: true, cancelable: true }));
    }, pasted);
    await bridge.until("terminal_write");
    // Writes are chained: the next piece waits for the answer of the one before.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(writes.length, 1);
    writes[0].answer(null);
    await bridge.until("terminal_write", 2);
    writes[1].fail("sending on a full channel");
    await bridge.until("terminal_write", 3);
    assert.deepEqual(writes[2].args, writes[1].args);
    writes[2].answer(null);
    await bridge.until("terminal_write", 4);
    writes[3].answer(null);
    const sent = writes.map((w) => w.args.bytes.length);
    assert.deepEqual(sent, [8192, 8192, 8192, 3616]);
    const bytes = [writes[0], writes[2], writes[3]].flatMap((w) => w.args.bytes);
    assert.equal(Buffer.from(bytes).toString(), pasted);
    assert.equal(await text(page, "status"), "");

    // Any other refusal is reported and the piece is not sent again; later input still goes out.
    await page.keyboard.type("a");
    await bridge.until("terminal_write", 5);
    writes[4].fail("Terminal input exceeds 64 KiB");
    await waitText(page, "status", "Terminal input exceeds 64 KiB");
    await page.keyboard.type("b");
    await bridge.until("terminal_write", 6);
    assert.deepEqual(writes[5].args, { id: 1, bytes: [98] });
    writes[5].answer(null);
  } finally {
    await close();
  }
});

test("the read loop waits for each answer, draws it, then pauses 35 ms of the page's clock", async () => {
  const { page, bridge, close } = await desktop({ clock: { time: 0 }, settle: false });
  try {
    await page.waitForFunction(() => document.querySelectorAll("#folder-entries button").length > 0, null, { polling: 20 });
    // From here the page's clock moves only when the test moves it, a millisecond at a time, so
    // a pause shows as its own length plus the few steps the page needs to act on an answer.
    await page.clock.pauseAt(1000);
    const times = [];
    const reads = bridge.hold("terminal_read");
    await page.click("#start-terminal");
    for (let n = 0; n < 4; n++) {
      await bridge.until("terminal_read", n + 1);
      times.push(await page.evaluate(() => Date.now()));
      // No second read while one is on its way.
      await page.clock.runFor(100);
      assert.equal(reads.length, n + 1);
      reads[n].answer({ bytes: [], closed: false });
      while (bridge.named("terminal_read").length === n + 1) await page.clock.runFor(1);
    }
    times.push(await page.evaluate(() => Date.now()));
    for (let n = 1; n < times.length - 1; n++) {
      const pause = times[n + 1] - times[n] - 100;
      assert.ok(pause >= 35 && pause < 35 + 25, JSON.stringify(times));
    }
  } finally {
    await close();
  }
});

test("an ssh session sends its server and no path for the login directory", async () => {
  const storage = { [key]: JSON.stringify([{ destination: "ops@db.lan", port: 2222, path: "." }]) };
  const bridge = new Bridge({ tree: tree() });
  bridge.handlers.browse_directory = () => [{ name: "deploy", directory: true }];
  const { page, close } = await desktop({ bridge, storage });
  try {
    await page.selectOption("#workspace-target", "0");
    await waitText(page, "folder-status", "");
    assert.equal(await page.inputValue("#folder-path"), ".");
    await page.click("#start-terminal");
    const start = (await bridge.until("terminal_start")).args;
    assert.deepEqual([start.server, start.path], [{ destination: "ops@db.lan", port: 2222, path: "." }, null]);
    await waitText(page, "terminal-status", "ops@db.lan · .");
    // Back on the local machine the ssh session hides; it shows again with its target.
    await page.selectOption("#workspace-target", "");
    await waitText(page, "terminal-status", "Terminal closed");
    await page.selectOption("#workspace-target", "0");
    await waitText(page, "terminal-status", "ops@db.lan · .");
    assert.equal(await page.evaluate(() => workspaceKey(selectedServer(), ".")), '["ops@db.lan",2222,"."]');
  } finally {
    await close();
  }
});

test("the dock toggle minimises and restores the console; the configuration and home move the explorer", async () => {
  const bridge = new Bridge({ tree: tree() });
  const home = bridge.hold("workspace_home");
  const { page, close } = await desktop({ bridge, settle: false });
  try {
    await page.waitForFunction(() => typeof currentConfig !== "undefined");
    assert.equal(await page.inputValue("#folder-path"), ".");
    home[0].answer("/home/operator");
    await page.waitForFunction(() => document.getElementById("folder-path").value === "/home/operator");

    await page.click("#dock-toggle");
    assert.deepEqual([await shown(page, "dock-content"), await shown(page, "console"), await page.getAttribute("#dock-toggle", "aria-expanded")],
      [false, true, "false"]);
    await page.click("#dock-toggle");
    assert.deepEqual([await shown(page, "dock-content"), await shown(page, "console"), await page.getAttribute("#dock-toggle", "aria-expanded")],
      [true, false, "true"]);

    // A configured execution root moves the local explorer there.
    await page.click("#settings-toggle");
    await page.fill("#repo", "/srv");
    await page.fill("#root", "/srv/app");
    await page.click("#settings button[type=submit]");
    await page.waitForFunction(() => document.getElementById("folder-path").value === "/srv/app" &&
      document.getElementById("folder-status").textContent === "");
    assert.deepEqual(await listing(page), ["↑ Parent directory", "compose.yaml"]);

    // A folder the user picked stays, whatever the configuration says later.
    bridge.picked = "/home/operator/notes";
    await page.click("#pick-folder");
    await waitText(page, "folder-status", "Empty directory");
    await page.click("#reset");
    await waitText(page, "status", "Bundled sample selected");
    assert.equal(await page.inputValue("#folder-path"), "/home/operator/notes");
    // A cancelled or failing picker changes nothing but the status line.
    bridge.picked = null;
    await page.click("#pick-folder");
    bridge.handlers["plugin:dialog|open"] = () => { throw "No folder picker on this system"; };
    await page.click("#pick-folder");
    await waitText(page, "folder-status", "No folder picker on this system");
    assert.equal(await page.inputValue("#folder-path"), "/home/operator/notes");
  } finally {
    await close();
  }
});

test("a home directory that cannot be found is reported in the header", async () => {
  const bridge = new Bridge({ tree: tree() });
  bridge.handlers.workspace_home = () => { throw "unknown path"; };
  const { page, close } = await desktop({ bridge });
  try {
    await waitText(page, "status", "unknown path");
    assert.equal(await page.inputValue("#folder-path"), ".");
  } finally {
    await close();
  }
});

test("screenshot of the dock with a terminal and a saved server", async () => {
  const shots = path.join(top, "build", "screenshots");
  mkdirSync(shots, { recursive: true });
  const storage = { [key]: JSON.stringify([{ destination: "ops@build-01.lan", port: null, path: "." }]) };
  const bridge = new Bridge({ tree: tree(), files: { "/home/operator/README.md":
    "# Home fleet\n\nThe execution root lives in ~/infra; plans are reviewed before they are applied.\n" } });
  const { page, close } = await desktop({ storage, bridge });
  try {
    await page.click('#folder-entries button:text-is("README.md")');
    await bridge.until("read_workspace_file");
    await waitText(page, "workspace-file", "README.md");
    await page.click("#start-terminal");
    await bridge.until("terminal_read");
    await page.keyboard.type("nomad node status\r");
    bridge.output(1, "\r\nID        Node Pool  DC   Name       Class   Drain  Eligibility  Status\r\n" +
      "4f2a1c9e  default    home build-01   <none>  false  eligible     ready\r\noperator@kestrune:~$ ");
    await page.waitForFunction(() => document.querySelector("#terminal .xterm-rows").textContent.includes("eligible"));
    await page.mouse.move(0, 900);
    await page.screenshot({ path: path.join(shots, "desktop-dock.png") });
    await page.click("#add-server");
    await page.fill("#server-target", "ops@db_lan");
    await page.click("#server-form button[type=submit]");
    await page.screenshot({ path: path.join(shots, "desktop-server-dialog.png") });
  } finally {
    await close();
  }
});
