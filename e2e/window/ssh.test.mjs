// The workspace dock over ssh in the real window: a real sshd on a loopback port, reached through
// an `ssh` wrapper first on the program's PATH (OpenSSH finds ~/.ssh through the user database,
// not $HOME, so the wrapper names its own configuration). A server is added through the dialog,
// kept across a reload, browsed, given a terminal, and a file on it is edited and saved.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { build, freePort, launch, program, sleep, stop, until, terminalHelpers } from "./harness.mjs";

const alias = "kestrune-test";
const sample = path.join(build, "Resources", "console", "sample");
let sshd;
let keys;
let port;
let remote;
let app;

const accepts = (p) =>
  new Promise((resolve) => {
    const socket = net.connect(p, "127.0.0.1");
    socket.once("connect", () => socket.end(() => resolve(true)));
    socket.once("error", () => resolve(false));
  });

// The port picked free may be taken again before sshd binds it, so a server that ends is tried anew.
async function startSshd() {
  const user = os.userInfo().username;
  let log = "";
  for (let attempt = 0; attempt < 5; ++attempt) {
    port = await freePort();
    writeFileSync(
      path.join(keys, "sshd_config"),
      `Port ${port}\nListenAddress 127.0.0.1\nHostKey ${keys}/host_key\n` +
        `AuthorizedKeysFile ${keys}/authorized_keys\nPubkeyAuthentication yes\nPasswordAuthentication no\n` +
        "KbdInteractiveAuthentication no\nUsePAM no\nPermitRootLogin prohibit-password\nStrictModes no\n" +
        `PidFile none\nPrintMotd no\nPrintLastLog no\nAllowUsers ${user}\n`,
    );
    const child = spawn("/usr/sbin/sshd", ["-D", "-e", "-f", path.join(keys, "sshd_config")], {
      stdio: ["ignore", "ignore", "pipe"],
    });
    log = "";
    child.stderr.setEncoding("utf8").on("data", (chunk) => (log += chunk));
    for (let wait = 0; ; ++wait) {
      if (child.exitCode !== null || child.signalCode !== null) break;
      if (wait === 500) {
        await stop(child);
        break;
      }
      if (await accepts(port)) {
        sshd = child;
        sshd.log = () => log;
        break;
      }
      await sleep(20);
    }
    if (sshd) break;
  }
  if (!sshd) throw new Error(`sshd did not start: ${log}`);
  writeFileSync(path.join(keys, "known_hosts"), `[127.0.0.1]:${port} ${readFileSync(path.join(keys, "host_key.pub"), "utf8")}`);
  writeFileSync(
    path.join(keys, "ssh_config"),
    `Host ${alias}\n  HostName 127.0.0.1\n  Port ${port}\n  User ${user}\n  IdentityFile ${keys}/user_key\n` +
      `  IdentitiesOnly yes\n  GlobalKnownHostsFile /dev/null\n  UserKnownHostsFile ${keys}/known_hosts\n` +
      "  StrictHostKeyChecking yes\n  UpdateHostKeys no\n  LogLevel ERROR\n",
  );
  mkdirSync(path.join(keys, "bin"));
  writeFileSync(path.join(keys, "bin", "ssh"), `#!/bin/sh\nexec /usr/bin/ssh -F '${keys}/ssh_config' "$@"\n`);
  chmodSync(path.join(keys, "bin", "ssh"), 0o755);
}

before(async () => {
  keys = mkdtempSync(path.join(os.tmpdir(), "kestrune-sshd-"));
  for (const key of ["host_key", "user_key"]) execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", path.join(keys, key)]);
  copyFileSync(path.join(keys, "user_key.pub"), path.join(keys, "authorized_keys"));
  mkdirSync("/run/sshd", { recursive: true }); // sshd's privilege separation directory
  await startSshd();

  remote = mkdtempSync(path.join(os.tmpdir(), "kestrune-remote-"));
  mkdirSync(path.join(remote, "logs"));
  mkdirSync(path.join(remote, "empty"));
  writeFileSync(path.join(remote, "notes.txt"), "first line\n");
  writeFileSync(path.join(remote, "app.conf"), "port = 8080\n");
  writeFileSync(path.join(remote, "logs", "today.log"), "ok\n");

  app = await launch({
    binary: program,
    env: { PATH: `${path.join(keys, "bin")}:${process.env.PATH}` },
    prepare: (home) => {
      mkdirSync(home.dataDir, { recursive: true });
      writeFileSync(path.join(home.dataDir, "kestrune.json"), JSON.stringify({ repo: sample, root: null, nomad: null, consul: null }));
    },
  });
});
after(async () => {
  await app?.close();
  await stop(sshd);
  if (keys) rmSync(keys, { recursive: true, force: true });
  if (remote) rmSync(remote, { recursive: true, force: true });
});

const b = () => app.browser;
const text = (id) => b().execute((i) => document.getElementById(i).textContent, id);
const listed = () =>
  b().execute(() => [...document.querySelectorAll("#folder-entries button")].map((e) => e.textContent));
const stored = () => b().execute((key) => localStorage.getItem(key), "kestrune.sshProfiles");
const listing = (want) =>
  until(`the listing ${JSON.stringify(want)}`, async () => JSON.stringify(await listed()) === JSON.stringify(want)).catch(async (error) => {
    throw new Error(`${error.message}; shown: ${JSON.stringify(await listed())}, status "${await text("folder-status")}"`);
  });

async function browseTo(folder) {
  await b().execute((f) => (document.getElementById("folder-path").value = f), folder);
  await b().$('#folder-form button[type="submit"]').click();
}

const { screen, onScreen, typeKeys, typeLine } = terminalHelpers(
  () => app,
  async () => `; sshd: ${sshd.log()}`);

const remoteListing = ["↑ Parent directory", "empty/", "logs/", "app.conf", "notes.txt"];

test("a server added through the dialog is saved, listed over ssh and given a terminal there", async () => {
  await until("the dock", async () => (await b().$("#dock-content").isDisplayed()));
  await b().$("#add-server").click();
  await until("the dialog", () => b().$("#server-dialog").isDisplayed());
  await b().$("#server-target").setValue(alias);
  await b().$("#server-port").setValue(String(port));
  await b().$("#server-path").setValue(remote);
  await b().$('#server-form button[type="submit"]').click();

  assert.deepEqual(JSON.parse(await stored()), [{ destination: alias, port, path: remote }]);
  assert.equal(await b().execute(() => document.getElementById("workspace-target").selectedOptions[0].textContent), `${alias} · port ${port}`);
  await listing(remoteListing);
  assert.equal(await text("folder-status"), "");

  const label = `${alias} · ${remote}`;
  await until("the ssh session", async () => (await text("terminal-status")) === label);
  // The last word of SSH_CONNECTION is the server's port: the shell is the one behind sshd.
  await typeLine("echo kes-$((6*7)) in $PWD via ${SSH_CONNECTION##* }");
  await onScreen(`kes-42 in ${remote} via ${port}`);
  await typeLine("exit");
  await onScreen("[Session ended]");
  await until("the ended status", async () => (await text("terminal-status")) === `Session ended · ${label}`);
  await b().$("#disconnect").click();
  await until("the closed status", async () => (await text("terminal-status")) === "Terminal closed");
});

test("the saved server is still there after a reload and browses its directories", async () => {
  await b().refresh();
  await until("the page again", () => b().execute(() => document.readyState === "complete" && !!window.__KESTRUNE__));
  assert.deepEqual(JSON.parse(await stored()), [{ destination: alias, port, path: remote }]);
  assert.deepEqual(
    await b().execute(() => [...document.querySelectorAll("#saved-targets option")].map((o) => [o.value, o.textContent])),
    [["0", `${alias} · port ${port}`]],
  );
  await b().$("#workspace-target").selectByAttribute("value", "0");
  await until("the remote folder", async () => (await b().execute(() => document.getElementById("folder-path").value)) === remote);
  await listing(remoteListing);

  await b().$("button=logs/").click();
  await listing(["↑ Parent directory", "today.log"]);
  assert.equal(await b().execute(() => document.getElementById("folder-path").value), `${remote}/logs`);
  await b().$("button=↑ Parent directory").click();
  await listing(remoteListing);
  await browseTo(path.join(remote, "empty"));
  await listing(["↑ Parent directory"]);
  assert.equal(await text("folder-status"), "Empty directory");
  await browseTo(remote);
  await listing(remoteListing);
});

test("a file on the server is edited in the editor frame and saved back to it", async () => {
  await b().$('#folder-entries button[data-path$="/notes.txt"]').click();
  await until("the open file", async () => (await text("workspace-file")) === "notes.txt");
  assert.equal(await b().$("#workspace-save").isEnabled(), false);

  const editorText = () =>
    b().execute(() => (window.monaco ? monaco.editor.getEditors()[0]?.getValue() : document.querySelector("textarea")?.value));
  await b().switchFrame(await b().$("#workspace-editor"));
  try {
    await until("the text in the editor", async () => (await editorText()) === "first line\n");
    // A click, not a script, moves the window's keyboard focus into the frame.
    await b().$((await b().execute(() => !!window.monaco)) ? ".monaco-editor .view-lines" : "textarea").click();
  } finally {
    await b().switchFrame(null);
  }
  await typeKeys(["key", "ctrl+End"], ["type", "--delay", "5", "second line"]);
  await until("the unsaved mark", async () => (await text("workspace-file")) === "notes.txt •");
  await b().switchFrame(await b().$("#workspace-editor"));
  try {
    await until("the typed text", async () => (await editorText())?.endsWith("second line"));
  } finally {
    await b().switchFrame(null);
  }
  await b().$("#workspace-save").click();
  await until("the save", async () => (await text("status")) === "Saved notes.txt");
  await until("the clean mark", async () => (await text("workspace-file")) === "notes.txt");
  assert.equal(readFileSync(path.join(remote, "notes.txt"), "utf8"), "first line\nsecond line");
  assert.equal(await b().$("#workspace-save").isEnabled(), false);
});

test("the saved server is there again after quitting with Ctrl+Q and starting anew on the same home", async () => {
  // The keys go to the page, not to a terminal or the editor, which keep their own.
  await b().execute(() => document.activeElement?.blur());
  await typeKeys(["key", "ctrl+q"]);
  await until("the program's own end", () => !app.running());
  const { home, env } = app;
  await app.close({ keepHome: true });
  app = await launch({ binary: program, home, env: { PATH: env.PATH } });
  await until("the saved server", async () => (await b().$$("#saved-targets option")).length === 1);
  assert.deepEqual(JSON.parse(await stored()), [{ destination: alias, port, path: remote }]);
  assert.equal(await b().execute(() => document.querySelector("#saved-targets option").textContent), `${alias} · port ${port}`);
  await b().$("#workspace-target").selectByAttribute("value", "0");
  await listing(remoteListing);
});

test("nothing over ssh raised a page error or a policy refusal", () => {
  assert.deepEqual(app.pageErrors(), []);
});
