// The desktop page in headless Chromium: desktop/assets served at an app origin with the window's
// content policy and script digests, the console frame answered by kestrune-console-dev, and a
// recording stand-in for the shell's command bridge whose commands answer as the native ones do.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import path from "node:path";
import { build, top } from "./harness.mjs";

export const appOrigin = "http://app.localhost";
// Under a Windows user agent the page frames the private scheme at its http origin, which the
// browser can route; the custom scheme itself cannot be served to Chromium.
export const panelHttp = "http://kestrune.localhost";
export const windowsAgent =
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 Safari/537.36";

const assets = path.join(top, "desktop", "assets");
const modules = path.join(top, "npm", "node_modules", "@xterm");
const store = {
  "/vendor/xterm.js": path.join(modules, "xterm", "lib", "xterm.js"),
  "/vendor/xterm.css": path.join(modules, "xterm", "css", "xterm.css"),
  "/vendor/addon-fit.js": path.join(modules, "addon-fit", "lib", "addon-fit.js"),
};
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
const pageScripts = ["shell.js", "workspace.js", "editor-bridge.js", "feedback.js"];

const fileOf = (pathname) => store[pathname] ?? path.join(assets, pathname === "/" ? "index.html" : pathname.slice(1));
const digest = (file) => `'sha256-${createHash("sha256").update(readFileSync(file)).digest("base64")}'`;

export function windowPolicy() {
  const scripts = [...pageScripts.map((name) => path.join(assets, name)), store["/vendor/xterm.js"], store["/vendor/addon-fit.js"]]
    .map(digest).sort();
  return [
    "default-src 'self'",
    ["script-src 'self'", ...scripts].join(" "),
    "style-src 'self' 'unsafe-inline'",
    "connect-src 'self' ipc: http://ipc.localhost",
    "frame-src kestrune: http://kestrune.localhost https://kestrune.localhost",
  ].join("; ");
}

// A stand-in for the editor page: it records what the desktop page posts and posts what a test
// asks it to.
const editorStandIn = `<!doctype html><title>Workspace editor</title>
<body style="margin:0;background:#1e1e1e;color:#ddd;font:13px monospace"><pre id="text" style="margin:0;padding:12px"></pre>
<script>
window.received = [];
addEventListener("message", (event) => {
  if (event.source !== parent) return;
  received.push(event.data);
  if (event.data.type === "workspace-open") document.getElementById("text").textContent = event.data.text ?? "";
});
window.post = (message) => parent.postMessage(message, "*");
</script>`;

export async function serveApp(context, { consoleUrl } = {}) {
  await context.route((url) => url.origin === appOrigin, async (route, request) => {
    const pathname = new URL(request.url()).pathname;
    if (pathname === "/seed") return route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html>" });
    let body;
    try {
      body = readFileSync(fileOf(pathname));
    } catch {
      return route.fulfill({ status: 404, body: "" });
    }
    const type = types[path.extname(fileOf(pathname))] ?? "application/octet-stream";
    const headers = { "content-type": type };
    if (type === "text/html") headers["content-security-policy"] = windowPolicy();
    return route.fulfill({ status: 200, headers, body });
  });
  await context.route((url) => url.origin === panelHttp, async (route, request) => {
    const url = new URL(request.url());
    if (url.pathname === "/workspace-editor") {
      return route.fulfill({ status: 200, contentType: "text/html", body: editorStandIn });
    }
    if (!consoleUrl) return route.fulfill({ status: 404, body: "" });
    try {
      const answer = await route.fetch({ url: new URL(url.pathname + url.search, consoleUrl).href });
      const headers = { ...answer.headers() };
      // The panel lets the desktop page frame the console.
      if (headers["content-security-policy"]) {
        headers["content-security-policy"] = headers["content-security-policy"].replaceAll("; frame-ancestors 'none'", "");
      }
      await route.fulfill({ response: answer, headers });
    } catch (error) {
      // A test that ends while the console answers closes the page under the request.
      if (!/disposed|closed/i.test(String(error?.message))) throw error;
    }
  });
}

// The native commands as the page meets them, over a small in-memory machine: a file tree, a
// session table, the configuration and the dialogs' answers.
export class Bridge {
  constructor({ tree = {}, files = {}, home = "/home/operator" } = {}) {
    this.calls = [];
    this.waiters = [];
    this.held = new Map();
    this.config = { repo: null, root: null, nomad: null, consul: null };
    this.tree = tree;
    this.files = files;
    this.home = home;
    this.picked = null;
    this.saved = true;
    this.terminals = new Map();
    this.handlers = {
      configure: ({ config }) => {
        if (config === null || config === undefined) return this.config;
        const next = { repo: config.repo ?? null, root: config.root ?? null, nomad: config.nomad ?? null, consul: config.consul ?? null };
        if (Boolean(next.nomad) !== Boolean(next.consul)) throw "Provide both Nomad and Consul endpoints";
        this.config = next;
        return next;
      },
      workspace_home: () => this.home,
      browse_directory: ({ path: at }) => {
        const entries = this.tree[resolve(at)];
        if (!entries) throw "No such file or directory (os error 2)";
        return entries;
      },
      read_workspace_file: ({ path: at }) => {
        if (!(at in this.files)) throw "No such file or directory (os error 2)";
        return this.files[at];
      },
      write_workspace_file: ({ path: at, text }) => {
        this.files[at] = text;
        return null;
      },
      save_proposal: () => this.saved,
      open_ide: () => null,
      "plugin:dialog|open": () => this.picked,
      terminal_start: ({ id }) => {
        if (this.terminals.has(id)) throw "Terminal session already exists";
        this.terminals.set(id, { output: [Buffer.from("operator@kestrune:~$ ")], ended: false, input: [] });
        return null;
      },
      terminal_read: ({ id }) => {
        const session = this.terminals.get(id);
        if (!session) return { bytes: [], closed: true };
        const taken = session.output.splice(0, 16);
        const bytes = taken.flatMap((chunk) => [...chunk]);
        if (session.ended && session.output.length === 0) {
          this.terminals.delete(id);
          return { bytes, closed: true };
        }
        return { bytes, closed: false };
      },
      terminal_write: ({ id, bytes }) => {
        const session = this.terminals.get(id);
        if (!session) return null;
        session.input.push(bytes);
        // A terminal echoes what is typed; a return gets a new prompt.
        const text = Buffer.from(bytes).toString("utf8").replaceAll("\r", "\r\noperator@kestrune:~$ ");
        session.output.push(Buffer.from(text));
        return null;
      },
      terminal_resize: () => null,
      terminal_stop: ({ id }) => {
        this.terminals.delete(id);
        return null;
      },
    };
  }

  // Answers of `name` wait until the test releases them: hold(name) returns a queue of
  // { args, answer(value), fail(text) } in call order.
  hold(name) {
    const queue = [];
    this.held.set(name, queue);
    return queue;
  }
  release(name) {
    this.held.delete(name);
  }

  async call(name, args) {
    const call = { name, args };
    this.calls.push(call);
    for (const waiter of [...this.waiters]) waiter();
    const held = this.held.get(name);
    let pending;
    if (held) {
      pending = new Promise((answer, fail) => held.push({ args, answer, fail }));
    } else {
      const handler = this.handlers[name];
      pending = handler ? Promise.resolve().then(() => handler(args ?? {}, this)) : Promise.reject(`Command ${name} not found`);
    }
    try {
      return { value: (await pending) ?? null };
    } catch (error) {
      return { error: typeof error === "string" ? error : String(error?.message ?? error) };
    }
  }

  named(name) {
    return this.calls.filter((call) => call.name === name);
  }

  // Resolves once `count` calls of `name` have arrived.
  until(name, count = 1) {
    return new Promise((done) => {
      const check = () => {
        if (this.named(name).length < count) return;
        this.waiters = this.waiters.filter((w) => w !== check);
        done(this.named(name)[count - 1]);
      };
      this.waiters.push(check);
      check();
    });
  }

  // For a test that plays the shell's side of a session.
  output(id, text) {
    this.terminals.get(id).output.push(Buffer.from(text));
  }
  end(id) {
    this.terminals.get(id).ended = true;
  }
}

// The native side resolves ".." and drops trailing slashes; so does the stand-in.
function resolve(at) {
  if (!at.startsWith("/")) return at;
  const parts = [];
  for (const part of at.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") parts.pop();
    else parts.push(part);
  }
  return "/" + parts.join("/");
}

// Opens the desktop page in a fresh context. `storage` seeds the app origin's local storage;
// `windows` gives the page a Windows user agent (the console and editor frames then load);
// `init` is a function run in the page before its scripts. Page errors and content-policy
// violations are collected in `problems`.
export async function openDesktop(browser, {
  bridge = new Bridge(), consoleUrl, windows = false, storage, viewport, init, initArg, clock, settle = true,
} = {}) {
  const context = await browser.newContext({
    viewport: viewport ?? { width: 1440, height: 960 },
    userAgent: windows ? windowsAgent : undefined,
  });
  await serveApp(context, { consoleUrl });
  await context.exposeBinding("__bridgeCall", ({ frame }, name, args) => {
    if (frame.parentFrame()) return { error: "the bridge is injected into the top frame only" };
    return bridge.call(name, args);
  });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (/content security policy/i.test(message.text())) problems.push(`console: ${message.text()}`);
  });
  await page.addInitScript((app) => {
    document.addEventListener("securitypolicyviolation", (event) => {
      console.error(`Content Security Policy violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
    if (window !== top || location.origin !== app) return;
    const call = window.__bridgeCall;
    // A benchmark may answer commands inside the page, away from the test channel's own cost.
    const invoke = (name, args) => window.localCommands?.[name]
      ? Promise.resolve().then(() => window.localCommands[name](args === undefined ? {} : args))
      : call(name, args === undefined ? {} : args).then((reply) => {
      if ("error" in reply) throw reply.error;
      return reply.value;
    });
    Object.defineProperty(window, "__KESTRUNE__", { value: Object.freeze({ core: Object.freeze({ invoke }) }) });
  }, appOrigin);
  if (!windows) {
    // Chromium meets an unknown scheme with an external-protocol prompt that swallows input;
    // the frames load the same paths at the http origin instead.
    // The addresses the page asked for are kept in `framed`.
    await page.addInitScript((http) => {
      const src = Object.getOwnPropertyDescriptor(HTMLIFrameElement.prototype, "src");
      window.framed = [];
      Object.defineProperty(HTMLIFrameElement.prototype, "src", {
        ...src,
        set(value) {
          framed.push([this.id, String(value)]);
          src.set.call(this, String(value).replace(/^kestrune:\/\/localhost/, http));
        },
      });
    }, panelHttp);
  }
  if (init) await page.addInitScript(init, initArg);
  if (storage !== undefined) {
    await page.goto(appOrigin + "/seed");
    await page.evaluate((entries) => {
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, storage);
  }
  if (clock) await page.clock.install(clock);
  await page.goto(appOrigin + "/index.html");
  if (settle) await settled(page);
  return { page, bridge, problems, close: () => context.close() };
}

// The load sequence has run: the configuration answered and the first listing is drawn.
export function settled(page) {
  return page.waitForFunction(() =>
    typeof currentConfig !== "undefined" && document.getElementById("folder-status").textContent !== "Reading directory…");
}

export function text(page, id) {
  return page.evaluate((element) => document.getElementById(element).textContent, id);
}

export function consoleBuild() {
  return path.join(build, "bin", "kestrune-console-dev");
}

// The explorer's rows as the user reads them.
export function listing(page) {
  return page.evaluate(() => [...document.querySelectorAll("#folder-entries button")].map((b) => b.textContent));
}

export const sampleTree = {
  "/home/operator": [
    { name: "infra", directory: true },
    { name: "notes", directory: true },
    { name: ".profile", directory: false },
    { name: "README.md", directory: false },
  ],
  "/home/operator/infra": [
    { name: "nomad", directory: true },
    { name: "main.tf", directory: false },
    { name: "variables.tf", directory: false },
  ],
  "/home/operator/notes": [],
  "/home": [{ name: "operator", directory: true }],
  "/": [{ name: "home", directory: true }, { name: "srv", directory: true }],
  ".": [{ name: "infra", directory: true }],
};
