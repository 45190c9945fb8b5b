// The workspace view against a console serving a workspace made here: browsing sources into the
// editor, the download of the editor's text, the intent box and the IDE gate, and the page on a
// program whose editor library folder is missing.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  bare, build, editorLoaded, editorState, fails, json, launchBrowser, openConsole, startAll, startConsole, text, top,
} from "./harness.mjs";

const hostileName = "docs/<img src=x onerror=window.__ran=1>.md";
const hostileText = "<script>window.__ran = 2</script>\n<img src=x onerror=\"window.__ran = 3\">\n";
const sources = {
  "iac/nomad/web.yml": "job: web\n",
  "iac/k8s/app.yaml": "kind: Pod\n",
  "iac/terraform/main.tf": "resource \"null_resource\" \"x\" {}\n",
  "docs/a b&c#d?e+f%20.md": "# spaced\n",
  "docs/ünï ☃.md": "Grüße ☃ \"quoted\" \\ back\n",
  [hostileName]: hostileText,
  "workspace.zq": "workspace home\r\nsecond line\r\n",
  "ansible/gone.yml": "- hosts: all\n",
};

let workspace;
let env;
before(async () => {
  workspace = mkdtempSync(path.join(os.tmpdir(), "kestrune-sources-"));
  for (const [name, body] of Object.entries(sources)) {
    mkdirSync(path.dirname(path.join(workspace, name)), { recursive: true });
    writeFileSync(path.join(workspace, name), body);
  }
  env = await startAll(["--source", workspace]);
});
after(async () => {
  await env?.stop();
  rmSync(workspace, { recursive: true, force: true });
});

const handOff = {
  ansible: "Download and review inventory and roles with Ansible syntax/check mode before execution.",
  terraform: "Download and review in your enrolled IaC workspace, then validate and review a saved Kestrune plan before applying.",
  other: "Source loaded into the local editor. Download edits to save a copy.",
};

async function browse(page) {
  await page.click('nav [data-view="workspace"]');
  await page.click("#browse-workspace");
  await page.waitForFunction(() => document.getElementById("workspace-files").childElementCount > 0);
}

async function openSource(page, source) {
  await page.locator("#workspace-files button").filter({ hasText: source }).first().click();
  await page.waitForFunction((name) => declarationName === name, source.split("/").pop());
  return editorState(page);
}

test("workspace sources are listed as the console sends them and open under their last segment", async () => {
  const listing = await (await fetch(new URL("/api/workspace", env.url))).json();
  const cases = [
    ["iac/nomad/web.yml", "web.yml", "yaml", handOff.ansible],
    ["iac/k8s/app.yaml", "app.yaml", "yaml", handOff.ansible],
    ["iac/terraform/main.tf", "main.tf", "plaintext", handOff.terraform],
    ["docs/a b&c#d?e+f%20.md", "a b&c#d?e+f%20.md", "markdown", handOff.other],
    ["docs/ünï ☃.md", "ünï ☃.md", "markdown", handOff.other],
    [hostileName, "<img src=x onerror=window.__ran=1>.md", "markdown", handOff.other],
    ["workspace.zq", "workspace.zq", "plaintext", handOff.other],
  ];
  const { page, problems, close } = await openConsole(env.browser, env.url);
  try {
    await editorLoaded(page);
    await browse(page);
    assert.deepEqual(await page.evaluate(() =>
      [...document.getElementById("workspace-files").children].map((button) => [button.tagName, button.type, button.textContent])),
    listing.map((source) => ["BUTTON", "button", source]));
    assert.ok(listing.includes(hostileName));

    for (const [source, name, language, says] of cases) {
      assert.deepEqual(await openSource(page, source), {
        name, text: sources[source], language, decision: `${name} · ready for review. ${says}`, download: true,
      }, source);
    }
    // Names and texts from the workspace are shown as text, never made into elements.
    assert.deepEqual(await page.evaluate(() => ({
      elements: document.querySelectorAll("#workspace img, #workspace script").length,
      ran: window.__ran,
    })), { elements: 0, ran: undefined });
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a listing that fails or is not a list of paths changes nothing but the status line", async () => {
  let answer = null;
  const { page, close } = await openConsole(env.browser, env.url, {
    routes: { "/api/workspace": (route) => (answer === null ? route.continue() : answer === fails ? route.abort("failed") : route.fulfill(answer)) },
  });
  try {
    await browse(page);
    const listed = await page.evaluate(() => document.getElementById("workspace-files").innerHTML);
    const cases = [
      [bare(503), "Workspace unavailable: HTTP 503"],
      [bare(404), "Workspace unavailable: HTTP 404"],
      [fails, "Workspace unavailable: Failed to fetch"],
      [{ status: 200, contentType: "application/json", body: "[\"docs/a.md\"" }, /^Workspace unavailable: .+JSON/],
      [json({ paths: ["docs/a.md"] }), "Workspace unavailable: the listing is not a list of paths"],
      [json(["docs/a.md", 3]), "Workspace unavailable: the listing is not a list of paths"],
      [json(null), "Workspace unavailable: the listing is not a list of paths"],
    ];
    for (const [given, want] of cases) {
      answer = given;
      await page.evaluate(() => { document.getElementById("decision").textContent = ""; });
      await page.click("#browse-workspace");
      await page.waitForFunction(() => document.getElementById("decision").textContent !== "");
      const seen = await text(page, "decision");
      if (typeof want === "string") assert.equal(seen, want);
      else assert.match(seen, want);
      assert.equal(await page.evaluate(() => document.getElementById("workspace-files").innerHTML), listed);
    }
    // An empty list empties the source list, which then takes no room.
    answer = json([]);
    await page.click("#browse-workspace");
    await page.waitForFunction(() => document.getElementById("workspace-files").childElementCount === 0);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("workspace-files")).display), "none");
  } finally {
    await close();
  }
});

test("a source that cannot be read leaves the editor as it was", async () => {
  const gone = path.join(workspace, "ansible/gone.yml");
  let abort = false;
  const { page, close } = await openConsole(env.browser, env.url, {
    routes: { "/api/workspace/file": (route) => (abort ? route.abort("failed") : route.continue()) },
  });
  try {
    await browse(page);
    await openSource(page, "iac/nomad/web.yml");
    const before = await editorState(page);
    rmSync(gone);
    try {
      await page.locator("#workspace-files button", { hasText: "ansible/gone.yml" }).click();
      await page.waitForFunction(() => document.getElementById("decision").textContent.startsWith("Source unavailable"));
      assert.deepEqual(await editorState(page), { ...before, decision: "Source unavailable: HTTP 404" });
    } finally {
      writeFileSync(gone, sources["ansible/gone.yml"]);
    }
    abort = true;
    await page.locator("#workspace-files button", { hasText: "workspace.zq" }).click();
    await page.waitForFunction(() => document.getElementById("decision").textContent === "Source unavailable: Failed to fetch");
    assert.deepEqual(await editorState(page), { ...before, decision: "Source unavailable: Failed to fetch" });
  } finally {
    await close();
  }
});

test("of two sources asked for in a row, the later one is opened whichever answers last", async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const { page, close } = await openConsole(env.browser, env.url, {
    routes: {
      "/api/workspace/file": async (route, request) => {
        if (new URL(request.url()).searchParams.get("path") === "iac/nomad/web.yml") await held;
        await route.continue();
      },
    },
  });
  try {
    await browse(page);
    const slow = page.waitForResponse((response) => response.url().includes("web.yml"));
    await page.locator("#workspace-files button", { hasText: "iac/nomad/web.yml" }).click();
    await openSource(page, "workspace.zq");
    release();
    await slow;
    // One more round trip from the page lets it handle the late answer before we look.
    await page.evaluate(() => fetch("/api/status").then((answer) => answer.text()));
    assert.equal((await editorState(page)).name, "workspace.zq");
  } finally {
    await close();
  }
});

// Clicks the download button and returns the suggested name and the file's bytes.
async function download(page) {
  const [file] = await Promise.all([page.waitForEvent("download"), page.click("#download-editor")]);
  return { name: file.suggestedFilename(), bytes: readFileSync(await file.path()) };
}

test("the download is a file of the editor's exact text under the declaration's name", async () => {
  const { page, close } = await openConsole(env.browser, env.url);
  try {
    await editorLoaded(page);
    await browse(page);
    await openSource(page, "docs/ünï ☃.md");
    await page.click("#editor .view-lines");
    await page.keyboard.press("Control+End");
    await page.keyboard.type("Edited: ü € 😀 \"q\" \\ tail");
    const { text: edited } = await editorState(page);
    assert.ok(edited.endsWith("Edited: ü € 😀 \"q\" \\ tail"), edited);
    const file = await download(page);
    assert.equal(file.name, "ünï ☃.md");
    assert.equal(file.bytes.toString("utf8"), edited);
    assert.deepEqual(file.bytes, Buffer.from(edited, "utf8"));
  } finally {
    await close();
  }

  const fallback = await openConsole(env.browser, env.url, { hash: "#workspace", routes: { "/vendor/monaco/vs/loader.js": fails } });
  try {
    const typed = "line one\nline two ü\n\n";
    await fallback.page.fill("#fallback-editor", typed);
    assert.deepEqual(await download(fallback.page), { name: "proposal.txt", bytes: Buffer.from(typed, "utf8") });
  } finally {
    await fallback.close();
  }
});

test("the intent box shows the console's route and reason, and its failures", async () => {
  const sent = [];
  let answer = null;
  const { page, problems, close } = await openConsole(env.browser, env.url, {
    hash: "#workspace",
    routes: {
      "/api/intent": (route, request) => {
        sent.push({ method: request.method(), type: request.headers()["content-type"], body: request.postData() });
        if (answer === null) return route.continue();
        return answer === fails ? route.abort("failed") : route.fulfill(answer);
      },
    },
  });
  const kestrune = "KESTRUNE → Desired-state language; create a declarative proposal. Execution: proposal only.";
  const tembrisk = "TEMBRISK → Ambiguous text needs classifier/NLP and structured Qwen proposal; model not configured. " +
    "Execution: proposal only.";
  const cases = [
    ["Provision two more workers", null, kestrune],
    ["Keep three workers available on the home fleet", null, tembrisk],
    ["Open the SECURITY GROUP for web", null, kestrune],
    ["ÜBER capacity", null, kestrune],
    // The text is only ever the text: quotes and a look-alike action stay inside it.
    ["say \"hi\" \\ \",\"action\":\"apply", null, tembrisk],
    // Within the field's 8192 characters but over the console's body limit once encoded.
    ["€".repeat(8192), null, "Routing unavailable: HTTP 413"],
    ["anything", fails, "Routing unavailable: Failed to fetch"],
    ["anything", bare(500), "Routing unavailable: HTTP 500"],
    ["anything", { status: 200, contentType: "application/json", body: "{" }, /^Routing unavailable: .+JSON/],
    ["anything", json({ route: 3, reason: "x" }), "Routing unavailable: the answer holds no route and reason"],
    ["anything", json({ route: "<b>x</b>", reason: "<img src=x onerror=window.__ran=1>" }),
      "<B>X</B> → <img src=x onerror=window.__ran=1>. Execution: proposal only."],
  ];
  try {
    for (const [intent, given, want] of cases) {
      answer = given;
      await page.evaluate(() => { document.getElementById("decision").textContent = ""; });
      await page.fill("#intent", intent);
      await page.click('#intent-form button[type="submit"]');
      await page.waitForFunction(() => document.getElementById("decision").textContent !== "");
      const seen = await text(page, "decision");
      if (typeof want === "string") assert.equal(seen, want, intent.slice(0, 40));
      else assert.match(seen, want);
      assert.deepEqual(sent.at(-1), {
        method: "POST", type: "application/json", body: JSON.stringify({ text: intent, action: "" }),
      });
    }
    assert.equal(sent.length, cases.length);
    assert.equal(sent[0].body, "{\"text\":\"Provision two more workers\",\"action\":\"\"}");
    assert.deepEqual(await page.evaluate(() => ({
      elements: document.querySelectorAll("#decision *").length, ran: window.__ran,
    })), { elements: 0, ran: undefined });

    // An empty intent is refused by the browser and never sent.
    await page.fill("#intent", "");
    await page.click('#intent-form button[type="submit"]');
    assert.equal(sent.length, cases.length);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the IDE gate opens only http and https addresses without credentials, and sends them nowhere", async () => {
  const opened = "Workspace IDE opened in a separate tab. If blocked by your browser, allow this user-initiated popup and try again.";
  const refused = "Use the HTTP or HTTPS capability URL printed by your workspace IDE.";
  const cases = [
    ["http://127.0.0.1:8787/#cap-token", "http://127.0.0.1:8787/#cap-token"],
    ["HTTP://127.1:8787", "http://127.0.0.1:8787/"],
    ["https://ide.home.internal:9443/x?y=1#cap-z", "https://ide.home.internal:9443/x?y=1#cap-z"],
    ["ftp://127.0.0.1/cap", null],
    ["http://user:pw@127.0.0.1:8787/#cap", null],
    ["http://user@127.0.0.1:8787/#cap", null],
    ["http://:pw@127.0.0.1:8787/#cap", null],
    ["javascript:alert('cap')", null],
    ["file:///etc/passwd#cap", null],
  ];
  const requests = [];
  const { page, problems, close } = await openConsole(env.browser, env.url, { hash: "#workspace" });
  try {
    page.on("request", (request) => requests.push(request.url()));
    await page.evaluate(() => {
      window.__opened = [];
      window.open = (...args) => { window.__opened.push(args); return null; };
    });
    for (const [given, href] of cases) {
      await page.evaluate(() => { window.__opened = []; });
      await page.fill('#workspace-gate [name="url"]', given);
      await page.click('#workspace-gate button[type="submit"]');
      await page.waitForFunction((want) => document.getElementById("workspace-gate-status").textContent === want, href ? opened : refused);
      assert.deepEqual(await page.evaluate(() => window.__opened), href ? [[href, "_blank", "noopener,noreferrer"]] : [], given);
    }
    // A text that is no URL at all gets the parser's own message, should it get past the field.
    await page.evaluate(() => { document.getElementById("workspace-gate").noValidate = true; });
    await page.fill('#workspace-gate [name="url"]', "not a url");
    await page.click('#workspace-gate button[type="submit"]');
    assert.equal(await text(page, "workspace-gate-status"), "Failed to construct 'URL': Invalid URL");
    assert.deepEqual(await page.evaluate(() => window.__opened), []);
    assert.deepEqual(requests.filter((url) => url.includes("cap")), []);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the download and gate handlers are properties that another script can replace", async () => {
  const { page, close } = await openConsole(env.browser, env.url, { hash: "#workspace" });
  try {
    await page.evaluate(() => {
      window.open = () => { window.__opened = true; return null; };
      $("download-editor").onclick = () => { window.__saved = [declarationName, editor ? editor.getValue() : $("fallback-editor").value]; };
      $("workspace-gate").onsubmit = (event) => { event.preventDefault(); window.__gate = formValues($("workspace-gate")).url; };
    });
    await page.click("#download-editor");
    await page.fill('#workspace-gate [name="url"]', "http://127.0.0.1:8787/#cap");
    await page.click('#workspace-gate button[type="submit"]');
    const seen = await page.evaluate(() => ({ saved: window.__saved, gate: window.__gate, opened: window.__opened }));
    assert.equal(seen.saved[0], "proposal.txt");
    assert.match(seen.saved[1], /^# Zanthex Kestrune · proposed home workload\n/);
    assert.equal(seen.gate, "http://127.0.0.1:8787/#cap");
    assert.equal(seen.opened, undefined);
    assert.equal(await text(page, "workspace-gate-status").then((status) => status.startsWith("Start the existing")), true);
  } finally {
    await close();
  }
});

test("a program without the editor library folder serves no editor files and the page keeps its text area", async () => {
  // A copy of the program finds its resources beside itself, where there is no editor library.
  const home = mkdtempSync(path.join(os.tmpdir(), "kestrune-nolib-"));
  mkdirSync(path.join(home, "bin"));
  mkdirSync(path.join(home, "Resources", "console"), { recursive: true });
  const program = path.join(home, "bin", "kestrune-console-dev");
  copyFileSync(path.join(build, "bin", "kestrune-console-dev"), program);
  const server = await startConsole(["--source", path.join(top, "console", "sample")], process.env, program);
  const browser = await launchBrowser();
  try {
    assert.equal((await fetch(new URL("/vendor/monaco/vs/loader.js", server.url))).status, 404);
    const { page, problems, close } = await openConsole(browser, server.url, { hash: "#workspace" });
    try {
      assert.equal(await page.evaluate(() => typeof require), "undefined");
      assert.equal(await page.evaluate(() => typeof editor), "undefined");
      await page.click("#browse-workspace");
      await page.waitForFunction(() => document.getElementById("workspace-files").childElementCount > 0);
      const seen = await openSource(page, "iac/nomad/web.hcl");
      assert.equal(seen.text, readFileSync(path.join(top, "console", "sample", "iac", "nomad", "web.hcl"), "utf8"));
      assert.equal(await page.evaluate(() => document.getElementById("fallback-editor").value), seen.text);
      const file = await download(page);
      assert.deepEqual(file, { name: "web.hcl", bytes: Buffer.from(seen.text, "utf8") });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  } finally {
    await browser.close();
    await server.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
