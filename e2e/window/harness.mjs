// Runs the real program under its own Xvfb through WebKitWebDriver, with a throwaway HOME and XDG
// folders, and stops everything it started by pid. Tests in other files run their own copies in
// parallel, so nothing here is shared: displays and ports are picked free.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { inflateSync } from "node:zlib";

export const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
export const build = process.env.KESTRUNE_BUILD ?? path.join(top, "build");
export const program = path.join(build, "bin", "kestrune");
export const fixtureProgram = path.join(build, "tests", "kestrune-fixture-pages");
const { remote } = await import(
  pathToFileURL(path.join(top, "npm", "node_modules", "webdriverio", "build", "node.js")).href
);

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const gone = once(child, "exit");
  process.kill(child.pid, "SIGKILL");
  return gone;
}

// Xvfb picks a free display itself and writes its number on the descriptor we give it.
export async function startXvfb() {
  const child = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const display = await new Promise((resolve, reject) => {
    let seen = "";
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      if (seen.includes("\n")) resolve(":" + seen.trim());
    });
    child.on("exit", (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
  return { child, display };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A home of its own, with a stand-in default browser that writes each URL it is asked to open
// into home/opened.txt, so a test can see what went to the system opener.
export function makeHome() {
  const home = mkdtempSync(path.join(os.tmpdir(), "kestrune-e2e-"));
  const data = path.join(home, "data");
  const config = path.join(home, "config");
  mkdirSync(path.join(data, "applications"), { recursive: true });
  mkdirSync(config, { recursive: true });
  const recorder = path.join(home, "record-url");
  writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${path.join(home, "opened.txt")}'\n`);
  chmodSync(recorder, 0o755);
  writeFileSync(
    path.join(data, "applications", "kestrune-test-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${recorder} %u\n` +
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
  );
  writeFileSync(
    path.join(config, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=kestrune-test-browser.desktop\n" +
      "x-scheme-handler/https=kestrune-test-browser.desktop\n",
  );
  return {
    home,
    dataDir: path.join(data, "dev.kestrune.desktop"),
    opened: path.join(home, "opened.txt"),
    // The program's web processes may still be going down when the test ends.
    async remove() {
      for (let i = 0; ; ++i) {
        try {
          rmSync(home, { recursive: true, force: true });
          return;
        } catch (error) {
          if (i === 50) throw error;
          await sleep(100);
        }
      }
    },
  };
}

export function programEnv(display, home) {
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    XDG_DATA_DIRS: "/usr/share",
    NO_AT_BRIDGE: "1",
    GDK_BACKEND: "x11",
    GTK_USE_PORTAL: "0",
    MESA_SHADER_CACHE_DISABLE: "true",
  };
  delete env.WAYLAND_DISPLAY;
  delete env.WEBKIT_INSPECTOR_SERVER;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  return env;
}

export async function startDriver(env) {
  const port = await freePort();
  const child = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    stdio: ["ignore", "ignore", "ignore"],
    env,
  });
  for (;;) {
    if (child.exitCode !== null) throw new Error("WebKitWebDriver ended");
    try {
      const r = await fetch(`http://127.0.0.1:${port}/status`);
      if (r.ok) break;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  return { child, port };
}

// Starts the program under WebDriver; `prepare(home)` may write files before it starts.
// A `home` from an earlier run starts the program again on the same files; `env` adds to or
// replaces the program's environment.
export async function launch({ binary = fixtureProgram, prepare, home = makeHome(), env: extra = {} } = {}) {
  if (prepare) prepare(home);
  // The driver keeps the program's output to itself, so a wrapper sends it to a file of ours.
  const consoleLog = path.join(home.home, "console.log");
  const wrapper = path.join(home.home, "run-program");
  const pidFile = path.join(home.home, "program.pid");
  writeFileSync(wrapper, `#!/bin/sh\necho $$ > '${pidFile}'\nexec '${binary}' "$@" >> '${consoleLog}' 2>&1\n`);
  chmodSync(wrapper, 0o755);
  const xvfb = await startXvfb();
  const env = { ...programEnv(xvfb.display, home.home), ...extra };
  const driver = await startDriver(env);
  let driverEnded = false;
  const browser = await remote({
    hostname: "127.0.0.1",
    port: driver.port,
    logLevel: "error",
    capabilities: { "webkitgtk:browserOptions": { binary: wrapper, args: [] } },
  });
  return {
    browser,
    home,
    display: xvfb.display,
    env,
    // The program's process: whether it still runs, and ending the driver while it goes on.
    // A driven page has every beforeunload prompt accepted unasked; once the driver has gone,
    // WebKit asks the program again, so a close then goes the way it goes for a user.
    running: () => running(readFileSync(pidFile, "utf8")),
    async endDriver() {
      driverEnded = true;
      await stop(driver.child);
    },
    // The page's view of one call: { ok, value } or { ok: false, error: its text }.
    invoke: async (name, args) => {
      // A result with an `error` key would read as a WebDriver failure, so the page says `refusal`.
      const got = await browser.execute(
        (n, a) =>
          window.__KESTRUNE__.core.invoke(n, a).then(
            (value) => ({ ok: true, value }),
            (refusal) => ({ ok: false, refusal: String(refusal) }),
          ),
        name,
        args,
      );
      return got.ok ? got : { ok: false, error: got.refusal };
    },
    // Error lines the pages wrote to their console (script errors, policy refusals) so far.
    pageErrors: () =>
      (existsSync(consoleLog) ? readFileSync(consoleLog, "utf8") : "")
        .split("\n")
        .filter((line) => /CONSOLE \S+ ERROR /.test(line)),
    async close({ keepHome = false } = {}) {
      if (!driverEnded) await browser.deleteSession().catch(() => {});
      // A program that outlived its session would keep its display and files busy.
      try {
        process.kill(Number(readFileSync(pidFile, "utf8")), "SIGKILL");
      } catch {
        // already gone
      }
      await stop(driver.child);
      await stop(xvfb.child);
      if (!keepHome) await home.remove();
    },
  };
}

// A process that has ended but is not yet reaped (its parent, the driver, may be gone) counts as
// ended.
export function running(pid) {
  try {
    return !readFileSync(`/proc/${Number(pid)}/stat`, "utf8").replace(/^.*\) /s, "").startsWith("Z");
  } catch {
    return false;
  }
}

export async function until(what, check) {
  for (let i = 0; i < 400; ++i) {
    const got = await check();
    if (got) return got;
    await sleep(50);
  }
  throw new Error(`gave up waiting for ${what}`);
}

// One pixel of a PNG screenshot (8 bits a channel, not interlaced), as [r, g, b] or [r, g, b, a].
export function pixelAt(base64, x, y) {
  const png = Buffer.from(base64, "base64");
  let at = 8;
  const idat = [];
  let width, colorType;
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") [width, colorType] = [body.readUInt32BE(0), body[9]];
    if (type === "IDAT") idat.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const channels = colorType === 6 ? 4 : 3;
  const stride = width * channels;
  // Undo each row's filter up to the wanted one.
  let previous = Buffer.alloc(stride);
  for (let row = 0; row <= y; row++) {
    const start = row * (stride + 1);
    const filter = raw[start];
    const line = Buffer.from(raw.subarray(start + 1, start + 1 + stride));
    for (let i = 0; i < stride; i++) {
      const left = i >= channels ? line[i - channels] : 0;
      const up = previous[i];
      const corner = i >= channels ? previous[i - channels] : 0;
      const p = left + up - corner;
      const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - corner)];
      const paeth = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
      const add = [0, left, up, (left + up) >> 1, paeth][filter];
      line[i] = (line[i] + add) & 0xff;
    }
    previous = line;
  }
  return [...previous.subarray(x * channels, (x + 1) * channels)];
}

export const firstPixel = (base64) => pixelAt(base64, 0, 0);

// The file dialog: the one visible window named after the program (the main window has its title).
export async function dialogWindow(env, binary) {
  const { execFileSync } = await import("node:child_process");
  return until("the file dialog", () => {
    try {
      const out = execFileSync("xdotool", ["search", "--onlyvisible", "--name", `^${path.basename(binary)}$`], {
        env,
        encoding: "utf8",
        stdio: ["ignore", "pipe", "ignore"],
      });
      return out.trim().split("\n")[0] || false;
    } catch {
      return false;
    }
  });
}

export async function xdotool(env, ...args) {
  const { execFileSync } = await import("node:child_process");
  execFileSync("xdotool", args, { env, stdio: "ignore" });
}

// A loopback server for pages shown in the IDE window; it keeps the Host of every request.
export async function pageServer(pages) {
  const http = await import("node:http");
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(`${req.headers.host}${req.url}`);
    const page = pages(req.url, req.headers.host) ?? "<title>none</title>";
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.end(page);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { port: server.address().port, seen, close: () => new Promise((r) => server.close(r)) };
}

// The ids of the visible top-level windows; a dialog is the one that was not there before.
export async function visibleWindows(env) {
  const { execFileSync } = await import("node:child_process");
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", "."], {
      env,
      encoding: "utf8",
      stdio: ["ignore", "pipe", "ignore"],
    })
      .split("\n")
      .filter(Boolean);
  } catch {
    return [];
  }
}

export async function newWindow(env, before) {
  return until("a new window", async () => (await visibleWindows(env)).find((id) => !before.includes(id)) ?? false);
}

// Reading and filling the driven window's page; `current()` gives what `launch` gave (tests
// launch in `before`, after these are made).
export function pageHelpers(current) {
  const b = () => current().browser;
  return {
    text: (id) => b().execute((i) => document.getElementById(i).textContent, id),
    value: (id) => b().execute((i) => document.getElementById(i).value, id),
    hidden: (id) => b().execute((i) => document.getElementById(i).hidden, id),
    async inFrame(id, fn) {
      await b().switchFrame(await b().$(`#${id}`));
      try {
        return await fn();
      } finally {
        await b().switchFrame(null);
      }
    },
    async typeInto(id, text) {
      const field = await b().$(`#${id}`);
      await field.clearValue();
      if (text) await field.setValue(text);
    },
  };
}

// The dock's shown terminal: its screen rows, waiting for a text on it, and real key presses
// (the driver's own typing loses repeated characters). `context()` adds to a failure's message.
export function terminalHelpers(current, context = async () => "") {
  const b = () => current().browser;
  const screen = () =>
    b().execute(() =>
      [...document.querySelectorAll("#terminal .terminal-session")]
        .filter((s) => !s.hidden)
        .flatMap((s) => [...s.querySelectorAll(".xterm-rows > div")].map((row) => row.textContent)),
    );
  const onScreen = (want) =>
    until(`"${want}" on the terminal`, async () => (await screen()).some((row) => row.includes(want))).catch(async (error) => {
      throw new Error(`${error.message}; the screen: ${JSON.stringify(await screen())}${await context()}`);
    });
  let mainWindow;
  async function typeKeys(...keys) {
    // The first visible window is the main one until a tooltip or a dialog comes up.
    mainWindow ??= (await visibleWindows(current().env))[0];
    await xdotool(current().env, "windowfocus", "--sync", mainWindow);
    for (const k of keys) await xdotool(current().env, ...k);
  }
  async function typeLine(line) {
    await b().execute(() =>
      [...document.querySelectorAll("#terminal .terminal-session")].find((s) => !s.hidden).querySelector("textarea").focus(),
    );
    await typeKeys(["type", "--delay", "5", line], ["key", "Return"]);
  }
  return { screen, onScreen, typeKeys, typeLine };
}
