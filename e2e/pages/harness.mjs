// Shared set-up of the console page tests: one development console and one headless Debian
// chromium per test file, both started here and stopped by their pid.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { once } from "node:events";
import path from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

export const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
export const build = process.env.KESTRUNE_BUILD ?? path.join(top, "build");

// Starts kestrune-console-dev on a free loopback port; its first stdout line is its URL. A copy of
// the program elsewhere reads the resource directory beside that copy.
export async function startConsole(args = [], env = process.env, program = path.join(build, "bin", "kestrune-console-dev")) {
  const child = spawn(program, ["--port", "0", ...args], {
    stdio: ["ignore", "pipe", "inherit"],
    env,
  });
  const exited = once(child, "exit").then(([code, signal]) => {
    throw new Error(`kestrune-console-dev ended before printing its URL (${code ?? signal})`);
  });
  const url = new Promise((resolve) => {
    let seen = "";
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const end = seen.indexOf("\n");
      if (end >= 0) resolve(seen.slice(0, end).trim());
    });
  });
  try {
    const base = new URL(await Promise.race([url, exited])).href;
    child.stdout.resume();
    return {
      url: base,
      async stop() {
        if (child.exitCode !== null || child.signalCode !== null) return;
        const gone = once(child, "exit");
        process.kill(child.pid, "SIGTERM");
        await gone;
      },
    };
  } catch (error) {
    if (child.exitCode === null) process.kill(child.pid, "SIGKILL");
    throw error;
  }
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
}

// Starts both and returns them with a stop that ends both, for a test file's before/after.
export async function startAll(args = [], env = process.env) {
  const server = await startConsole(args, env);
  let browser;
  try {
    browser = await launchBrowser();
  } catch (error) {
    await server.stop();
    throw error;
  }
  return {
    url: server.url,
    browser,
    async stop() {
      await browser.close();
      await server.stop();
    },
  };
}

// Answers for page.route: a JSON body, a bare status, or a network failure.
export const json = (body, status = 200) => ({ status, contentType: "application/json", body: JSON.stringify(body) });
export const bare = (status) => ({ status, body: "" });
export const fails = "failed";

// Opens the console page in a fresh context. `routes` maps a path ("/api/snapshot") to an answer
// from above, or to a function (route, request) that handles it. Everything the page reports as
// an error (script errors, content-policy violations) is collected in `problems`.
// `until` is the navigation's end ("load" waits for every script the page starts, the editor
// library's included); `init`, a function or a function and its argument, runs in the page before
// any of its scripts.
export async function openConsole(browser, base, { hash = "", routes = {}, viewport, script = true, settle = true, until = "load", init } = {}) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 1440, height: 1000 }, javaScriptEnabled: script });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (/content security policy/i.test(message.text())) problems.push(`console: ${message.text()}`);
  });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      console.error(`Content Security Policy violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  if (init) await page.addInitScript(...(Array.isArray(init) ? init : [init]));
  for (const [pathname, answer] of Object.entries(routes)) {
    await intercept(page, base, pathname, answer);
  }
  await page.goto(new URL(hash, base).href, { waitUntil: until });
  if (script && settle) await settled(page);
  return { page, problems, close: () => context.close() };
}

export async function intercept(page, base, pathname, answer) {
  const target = new URL(pathname, base);
  await page.route((url) => url.origin === target.origin && url.pathname === target.pathname, (route, request) => {
    if (typeof answer === "function") return answer(route, request);
    if (answer === fails) return route.abort("failed");
    return route.fulfill(answer);
  });
}

// The first refresh has finished, whichever way it went.
export function settled(page) {
  return page.waitForFunction(() =>
    !document.getElementById("refresh").disabled && document.getElementById("mode").textContent !== "Connecting…");
}

// Clicks refresh and waits until that refresh has finished.
export async function refreshAgain(page) {
  await page.evaluate(() => {
    window.__refreshed = false;
    const button = document.getElementById("refresh");
    new MutationObserver((_, observer) => {
      if (!button.disabled) {
        observer.disconnect();
        window.__refreshed = true;
      }
    }).observe(button, { attributes: true, attributeFilter: ["disabled"] });
    button.click();
  });
  await page.waitForFunction(() => window.__refreshed === true);
}

// What the graph and the table show, read from the page.
export function views(page) {
  return page.evaluate(() => ({
    graph: graph
      ? {
        nodes: graph.nodes().map((node) => node.id()),
        visible: graph.nodes(":visible").map((node) => node.id()),
        edges: graph.edges().map((edge) => ({ id: edge.id(), source: edge.source().id(), target: edge.target().id() })),
        visibleEdges: graph.edges(":visible").length,
        selected: graph.$(":selected").map((element) => element.id()),
      }
      : null,
    rows: [...document.querySelectorAll("#resources tr:not([hidden])")].map((row) =>
      [...row.cells].slice(0, 3).map((cell) => cell.textContent)),
    count: document.getElementById("count").textContent,
  }));
}

export function text(page, id) {
  return page.evaluate((element) => document.getElementById(element).textContent, id);
}

// A snapshot of the given size, for cases the sample does not have.
export function resource(id, kind, label = id, status = "declared", data = {}) {
  return { id, kind, label, status, data };
}

// The declaration editor as the page sees it: the library editor once it has loaded, else the
// text area.
export function editorState(page) {
  return page.evaluate(() => ({
    name: declarationName,
    text: editor ? editor.getValue() : document.getElementById("fallback-editor").value,
    language: editor ? editor.getModel().getLanguageId() : null,
    decision: document.getElementById("decision").textContent,
    download: !document.getElementById("download-editor").disabled,
  }));
}

export function editorLoaded(page) {
  return page.waitForFunction(() => typeof editor === "object" && editor !== null);
}
