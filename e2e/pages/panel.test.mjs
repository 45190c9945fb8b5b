// The console and the editor page as the desktop frames them: served through the panel's scheme
// handler (the development console with --panel) inside a parent page of another origin, which
// records every message its frame posts and can post messages into it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { startConsole, launchBrowser } from "./harness.mjs";

let server;
let browser;
let dataDir;
let parentServer;
let parentUrl;

// The parent page, from a loopback server of its own: another origin, as the desktop page is,
// and a loopback one, which the browser lets frame the console's loopback address.
function parentPage(src) {
  return `<!doctype html><iframe id="frame" src="${src}" style="width:1400px;height:900px"></iframe>
<script>
  window.messages = [];
  const frame = document.getElementById("frame");
  addEventListener("message", (event) => {
    if (event.source === frame.contentWindow) messages.push(event.data);
  });
  window.toFrame = (data) => frame.contentWindow.postMessage(data, "*");
</script>`;
}

before(async () => {
  dataDir = await mkdtemp(path.join(os.tmpdir(), "kestrune-panel-e2e-"));
  server = await startConsole(["--panel", dataDir]);
  browser = await launchBrowser();
  parentServer = http.createServer((request, response) => {
    const src = new URL(new URL(request.url, "http://x").searchParams.get("frame"), server.url).href;
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(parentPage(src));
  });
  await new Promise((resolve) => parentServer.listen(0, "127.0.0.1", resolve));
  parentUrl = `http://127.0.0.1:${parentServer.address().port}/`;
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (parentServer) await new Promise((resolve) => parentServer.close(resolve));
  if (dataDir) await rm(dataDir, { recursive: true, force: true });
});

// Opens `framePath` of the console server in an iframe of the parent page. `block` lists paths
// of the console server that answer 404 (to take the editor library away).
async function openFramed(framePath, { block = [] } = {}) {
  const context = await browser.newContext({ viewport: { width: 1500, height: 1000 } });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  const origin = new URL(server.url).origin;
  for (const blocked of block) {
    await page.route((url) => url.origin === origin && url.pathname.startsWith(blocked), (route) =>
      route.fulfill({ status: 404, body: "" }));
  }
  // The parent's load event waits for its frame's.
  await page.goto(`${parentUrl}?frame=${encodeURIComponent(framePath)}`, { waitUntil: "load" });
  const frame = await (await page.$("#frame")).contentFrame();
  return { page, frame, problems, close: () => context.close() };
}

// Everything the frame posted up to now: a marker posted last arrives after all earlier messages.
async function posted(page, frame) {
  const marker = `marker-${Math.random()}`;
  await frame.evaluate((type) => parent.postMessage({ type }, "*"), marker);
  await page.waitForFunction((type) => messages.some((m) => m && m.type === type), marker);
  return page.evaluate((type) => {
    const all = messages.splice(0);
    return all.filter((m) => !(m && m.type.startsWith("marker-")));
  }, marker);
}

async function consoleReady(frame) {
  await frame.waitForFunction(() => typeof formValues === "function" && document.getElementById("workspace-gate"));
}

test("the adapter replaces the gate's status text", async () => {
  const { frame, close } = await openFramed("/");
  try {
    await consoleReady(frame);
    assert.equal(await frame.textContent("#workspace-gate-status"),
      "Paste the full capability URL. Loopback IDEs open in a Kestrune window.");
  } finally {
    await close();
  }
});

test("download posts the declaration only while the button is enabled", async () => {
  const { page, frame, close } = await openFramed("/");
  try {
    await consoleReady(frame);
    await frame.evaluate(() => {
      const button = document.getElementById("download-editor");
      button.disabled = true;
      button.onclick();  // a disabled button gets no click, so the handler is called directly
    });
    assert.deepEqual(await posted(page, frame), []);

    await frame.evaluate(() => {
      declarationName = "server.hcl";
      if (editor) editor.setValue("datacenter = \"home\"\n");
      else document.getElementById("fallback-editor").value = "datacenter = \"home\"\n";
      const button = document.getElementById("download-editor");
      button.disabled = false;
      button.click();
    });
    assert.deepEqual(await posted(page, frame),
      [{ type: "kestrune-save-proposal", name: "server.hcl", text: "datacenter = \"home\"\n" }]);
  } finally {
    await close();
  }
});

test("the IDE gate posts only http(s) capability URLs without credentials", async () => {
  const { page, frame, close } = await openFramed("/#workspace");
  try {
    await consoleReady(frame);
    // `direct` skips the field's own URL check, which keeps a non-URL from being submitted at all.
    const submit = async (url, direct = false) => {
      await frame.evaluate(([value, skipCheck]) => {
        const form = document.getElementById("workspace-gate");
        form.elements.url.value = value;
        if (skipCheck) form.dispatchEvent(new SubmitEvent("submit", { cancelable: true }));
        else form.requestSubmit();
      }, [url, direct]);
      return {
        status: await frame.textContent("#workspace-gate-status"),
        field: await frame.evaluate(() => document.getElementById("workspace-gate").elements.url.value),
        messages: await posted(page, frame),
      };
    };
    const refused = "Use an HTTP(S) workspace IDE capability URL.";
    for (const url of ["ftp://127.0.0.1:21/", "http://ops@127.0.0.1:8080/", "https://:secret@ide.example/"]) {
      const got = await submit(url);
      assert.equal(got.status, refused, url);
      assert.deepEqual(got.messages, [], url);
      assert.equal(got.field, url, "a refused URL stays in the field");
    }

    const unparsable = await submit("not a url", true);
    assert.deepEqual(unparsable.messages, []);
    assert.notEqual(unparsable.status, refused);
    assert.match(unparsable.status, /URL/);

    const valid = await submit("HTTP://127.0.0.1:8080?token=abc");
    assert.deepEqual(valid.messages, [{ type: "kestrune-open-ide", url: "http://127.0.0.1:8080/?token=abc" }]);
    assert.equal(valid.status, "Opening workspace IDE…");
    assert.equal(valid.field, "", "the form is reset");
  } finally {
    await close();
  }
});

test("the guide's view message clicks the view, from the parent only", async () => {
  const { page, frame, close } = await openFramed("/");
  try {
    await consoleReady(frame);
    await frame.evaluate(() => {
      window.seenViews = [];
      addEventListener("hashchange", () => seenViews.push(location.hash));
    });
    await page.evaluate(() => toFrame({ type: "kestrune-guide-view", view: "kubernetes" }));
    await frame.waitForFunction(() => location.hash === "#kubernetes");

    // Ignored: a view outside the guide's three, another type, and a message from the frame itself.
    await page.evaluate(() => toFrame({ type: "kestrune-guide-view", view: "workloads" }));
    await page.evaluate(() => toFrame({ type: "guide-view", view: "nomad" }));
    await frame.evaluate(() => window.postMessage({ type: "kestrune-guide-view", view: "nomad" }, "*"));
    await page.evaluate(() => toFrame({ type: "kestrune-guide-view", view: "topology" }));
    await frame.waitForFunction(() => location.hash === "#topology");
    assert.deepEqual(await frame.evaluate(() => seenViews), ["#kubernetes", "#topology"]);
  } finally {
    await close();
  }
});

test("the editor page edits a document in the editor library", async () => {
  const { page, frame, problems, close } = await openFramed("/workspace-editor");
  try {
    await frame.waitForSelector(".monaco-editor");
    assert.equal(await frame.$("textarea[aria-label='File contents']"), null, "the library replaced the text area");
    const readOnly = () => frame.evaluate(() =>
      monaco.editor.getEditors()[0].getOption(monaco.editor.EditorOption.readOnly));
    assert.equal(await readOnly(), true, "read-only without a document");

    await page.evaluate(() => toFrame({ type: "workspace-open", id: 3, name: "main.tf", text: "a = 1\n" }));
    await frame.waitForFunction(() => monaco.editor.getEditors()[0].getModel()?.getValue() === "a = 1\n");
    assert.equal(await readOnly(), false);
    assert.deepEqual(await frame.evaluate(() => {
      const model = monaco.editor.getEditors()[0].getModel();
      return [model.uri.toString(), model.getLanguageId(), monaco.editor.getModels().length];
    }), ["inmemory:/3/main.tf", "hcl", 1]);
    assert.deepEqual(await posted(page, frame), [], "opening reports nothing");

    await frame.click(".monaco-editor .view-lines");
    await page.keyboard.press("Control+End");
    await page.keyboard.type("b");
    await frame.waitForFunction(() => monaco.editor.getEditors()[0].getValue() === "a = 1\nb");
    assert.deepEqual(await posted(page, frame), [{ type: "workspace-dirty", id: 3, dirty: true }]);

    await page.evaluate(() => toFrame({ type: "workspace-request-save", id: 2 }));
    assert.deepEqual(await posted(page, frame), [], "an outdated id is ignored");
    await page.keyboard.press("Control+s");
    await page.evaluate(() => toFrame({ type: "workspace-request-save", id: 3 }));
    const saves = await posted(page, frame);
    assert.deepEqual(saves, [
      { type: "workspace-save-text", id: 3, text: "a = 1\nb" },
      { type: "workspace-save-text", id: 3, text: "a = 1\nb" },
    ]);

    await page.evaluate(() => toFrame({ type: "workspace-saved", id: 3, text: "a = 1\nb" }));
    assert.deepEqual(await posted(page, frame), [{ type: "workspace-dirty", id: 3, dirty: false }]);

    await page.evaluate(() => toFrame({ type: "workspace-open" }));
    await frame.waitForFunction(() => monaco.editor.getEditors()[0].getModel()?.getValue() === "");
    assert.equal(await readOnly(), true);
    assert.equal(await frame.evaluate(() => monaco.editor.getModels().length), 1, "the old model is disposed");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("without the editor library the text area carries the same protocol", async () => {
  const { page, frame, problems, close } = await openFramed("/workspace-editor", { block: ["/vendor/monaco/"] });
  try {
    const area = "textarea[aria-label='File contents']";
    await frame.waitForFunction(() => document.readyState === "complete");
    assert.equal(await frame.$eval(area, (e) => e.disabled), true);
    await frame.focus(area);
    await page.keyboard.press("Control+s");
    assert.deepEqual(await posted(page, frame), [], "no document: the save key sends nothing");

    await page.evaluate(() => toFrame({ type: "workspace-open", id: 1, name: "site.yml", text: "x" }));
    await frame.waitForFunction((selector) => document.querySelector(selector).value === "x", area);
    assert.equal(await frame.$eval(area, (e) => e.disabled), false);

    await frame.focus(area);
    await page.keyboard.press("End");
    await page.keyboard.type("y");
    assert.deepEqual(await posted(page, frame), [{ type: "workspace-dirty", id: 1, dirty: true }]);
    await page.keyboard.press("Control+s");
    assert.deepEqual(await posted(page, frame), [{ type: "workspace-save-text", id: 1, text: "xy" }]);
    assert.equal(await frame.$eval(area, (e) => e.value), "xy", "the save key types nothing");

    // A message from anyone but the parent is ignored.
    await frame.evaluate(() => window.postMessage({ type: "workspace-open", id: 9, text: "other" }, "*"));
    await page.evaluate(() => toFrame({ type: "workspace-saved", id: 1, text: "xy" }));
    assert.deepEqual(await posted(page, frame), [{ type: "workspace-dirty", id: 1, dirty: false }]);
    assert.equal(await frame.$eval(area, (e) => e.value), "xy");

    await page.evaluate(() => toFrame({ type: "workspace-open" }));
    await frame.waitForFunction((selector) => document.querySelector(selector).disabled, area);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
