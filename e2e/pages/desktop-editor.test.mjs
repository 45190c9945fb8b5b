// The desktop side of the editor frame in Chromium: opening, unsaved changes, saving through the
// bridge, answers that come too late, and the checks on every frame message.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./harness.mjs";
import { Bridge, openDesktop, panelHttp, text } from "./desktop-harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

const server = { destination: "ops@db.lan", port: null, path: "/srv/app" };
const files = () => ({
  "/srv/app/compose.yaml": "services:\n  web:\n    image: nginx\n",
  "/srv/app/.env": "PORT=8080\n",
});
const tree = {
  "/srv/app": [{ name: "compose.yaml", directory: false }, { name: ".env", directory: false }],
  "/srv": [{ name: "app", directory: true }],
  "/home/operator": [],
};

// A saved server, selected, listing /srv/app: paths with slashes under the Windows user agent
// that lets the frames load.
async function editor() {
  const bridge = new Bridge({ tree, files: files() });
  const opened = await openDesktop(browser, {
    bridge,
    windows: true,
    storage: { "kestrune.sshProfiles": JSON.stringify([server]) },
  });
  const { page } = opened;
  await page.selectOption("#workspace-target", "0");
  await page.waitForFunction(() => document.querySelectorAll("#folder-entries button").length === 3);
  const frame = page.frame({ url: panelHttp + "/workspace-editor" });
  await frame.waitForFunction(() => typeof window.post === "function", null, { polling: 20 });
  const received = () => frame.evaluate(() => received);
  const post = (message) => frame.evaluate((m) => post(m), message);
  // A message posted after another arrives after it: a round trip through the frame and back.
  const flush = async () => {
    const count = (await received()).length;
    await page.evaluate(() => document.getElementById("workspace-editor").contentWindow.postMessage({ type: "probe" }, "*"));
    await frame.waitForFunction((n) => received.length > n, count, { polling: 20 });
  };
  return { ...opened, frame, received, post, flush };
}

const open = async ({ page, bridge }, name) => {
  const reads = bridge.named("read_workspace_file").length;
  await page.click(`#folder-entries button:text-is("${name}")`);
  await bridge.until("read_workspace_file", reads + 1);
};
const label = (page) => page.evaluate(() => {
  const file = document.getElementById("workspace-file");
  return [file.textContent, file.title, document.getElementById("workspace-save").disabled,
    document.getElementById("workspace-close-file").disabled];
});
const current = (page) => page.evaluate(() =>
  [...document.querySelectorAll("#folder-entries [data-path]")].filter((b) => b.getAttribute("aria-current") === "true")
    .map((b) => b.dataset.path));

test("a file opens in the frame, turns unsaved on the frame's word, and saves through the bridge", async () => {
  const env = await editor();
  const { page, bridge, received, post, close } = env;
  try {
    assert.deepEqual(await label(page), ["Open a file from Explorer", "", true, true]);
    await open(env, "compose.yaml");
    await page.waitForFunction(() => document.getElementById("workspace-file").textContent === "compose.yaml");
    assert.deepEqual(bridge.named("read_workspace_file")[0].args, { server, path: "/srv/app/compose.yaml" });
    const opened = (await received()).at(-1);
    assert.deepEqual({ ...opened, id: typeof opened.id },
      { type: "workspace-open", id: "number", name: "compose.yaml", text: files()["/srv/app/compose.yaml"] });
    const id = opened.id;
    assert.deepEqual(await label(page), ["compose.yaml", "ops@db.lan · /srv/app/compose.yaml", true, false]);
    assert.deepEqual(await current(page), ["/srv/app/compose.yaml"]);

    await post({ type: "workspace-dirty", id, dirty: true });
    await page.waitForFunction(() => document.getElementById("workspace-file").textContent === "compose.yaml •");
    assert.deepEqual(await label(page), ["compose.yaml •", "ops@db.lan · /srv/app/compose.yaml", false, false]);
    await page.click("#workspace-save");
    await env.flush();
    assert.deepEqual((await received()).filter((m) => m.type === "workspace-request-save"), [{ type: "workspace-request-save", id }]);

    const writes = bridge.hold("write_workspace_file");
    await post({ type: "workspace-save-text", id, text: "services: {}\n" });
    await bridge.until("write_workspace_file");
    // While the write runs: no second save, no closing, no other file.
    await post({ type: "workspace-save-text", id, text: "second\n" });
    await page.click("#folder-entries button:text-is('.env')", { force: true });
    assert.deepEqual((await label(page)).slice(2), [true, true]);
    assert.equal(await page.evaluate(() => canChangeFile()), false);
    writes[0].answer(null);
    await page.waitForFunction(() => document.getElementById("status").textContent === "Saved compose.yaml");
    assert.equal(writes.length, 1);
    assert.deepEqual(writes[0].args, { server, path: "/srv/app/compose.yaml", text: "services: {}\n" });
    assert.equal(bridge.named("read_workspace_file").length, 1);
    await env.flush();
    assert.deepEqual((await received()).filter((m) => m.type === "workspace-saved"), [{ type: "workspace-saved", id, text: "services: {}\n" }]);
    // The bridge keeps the unsaved mark until the frame says otherwise.
    assert.equal((await label(page))[0], "compose.yaml •");
    await post({ type: "workspace-dirty", id, dirty: false });
    await page.waitForFunction(() => document.getElementById("workspace-file").textContent === "compose.yaml");

    // A failed write reports its text and tells the frame nothing.
    await post({ type: "workspace-save-text", id, text: "third\n" });
    await bridge.until("write_workspace_file", 2);
    writes[1].fail("Permission denied (os error 13)");
    await page.waitForFunction(() => document.getElementById("status").textContent === "Permission denied (os error 13)");
    await env.flush();
    assert.equal((await received()).filter((m) => m.type === "workspace-saved").length, 1);

    // Reloading the frame hands it the document with its last saved text.
    await page.evaluate(() => { document.getElementById("workspace-editor").src += ""; });
    await env.frame.waitForFunction(() => received.length === 1 && received[0].type === "workspace-open", null, { polling: 20 });
    assert.deepEqual((await received())[0], { type: "workspace-open", id, name: "compose.yaml", text: "services: {}\n" });

    await page.click("#workspace-close-file");
    await env.flush();
    const closed = (await received()).find((m) => m.type === "workspace-open" && m.id === undefined);
    assert.deepEqual(Object.keys(closed).sort(), ["id", "name", "text", "type"]);
    assert.deepEqual(await label(page), ["Open a file from Explorer", "", true, true]);
    assert.deepEqual(await current(page), []);
  } finally {
    await close();
  }
});

test("messages that fail the bridge's checks change nothing", async () => {
  const env = await editor();
  const { page, bridge, post, close } = env;
  try {
    await open(env, "compose.yaml");
    await page.waitForFunction(() => document.getElementById("workspace-file").textContent === "compose.yaml");
    const id = (await env.received()).at(-1).id;
    const consoleFrame = await (await page.$("#console")).contentFrame();
    await consoleFrame.waitForLoadState();
    const forged = [
      ["another id", (m) => post({ ...m, id: id + 1 })],
      ["no id", (m) => post({ ...m, id: undefined })],
      ["the console frame", (m) => consoleFrame.evaluate((x) => parent.postMessage(x, "*"), m)],
      ["the page itself", (m) => page.evaluate((x) => postMessage(x, "*"), m)],
    ];
    for (const [name, send] of forged) {
      await send({ type: "workspace-dirty", id, dirty: true });
      await send({ type: "workspace-save-text", id, text: "forged" });
      await env.flush();
      assert.equal((await label(page))[0], "compose.yaml", name);
    }
    // The editor frame's own window, showing a page of another origin (the https form of the
    // panel's host, which the window policy lets the frame show).
    const forgery = [{ type: "workspace-dirty", id, dirty: true }, { type: "workspace-save-text", id, text: "forged" }];
    await page.context().route("https://kestrune.localhost/forge", (route) => route.fulfill({
      contentType: "text/html",
      body: `<script>for (const m of ${JSON.stringify(forgery)}) parent.postMessage(m, "*"); document.title = "sent";</script>`,
    }));
    const editorSrc = (src) => page.evaluate((s) => { document.getElementById("workspace-editor").src = s; }, src);
    await editorSrc("https://kestrune.localhost/forge");
    await env.frame.waitForFunction(() => location.origin === "https://kestrune.localhost" && document.title === "sent");
    await editorSrc(panelHttp + "/workspace-editor");
    await env.frame.waitForFunction(() => typeof window.post === "function", null, { polling: 20 });
    assert.equal((await label(page))[0], "compose.yaml", "the frame at another origin");
    // The real frame's next message shows the forged ones were all seen first and dropped.
    await post({ type: "workspace-dirty", id, dirty: true });
    await page.waitForFunction(() => document.getElementById("workspace-file").textContent === "compose.yaml •");
    assert.equal(bridge.named("write_workspace_file").length, 0);
  } finally {
    await close();
  }
});

test("unsaved changes ask before they are given up; Cancel keeps the document", async () => {
  const env = await editor();
  const { page, bridge, post, close } = env;
  try {
    const asked = [];
    let accept = false;
    page.on("dialog", (dialog) => {
      asked.push([dialog.type(), dialog.message()]);
      return accept ? dialog.accept() : dialog.dismiss();
    });
    await open(env, "compose.yaml");
    await page.waitForFunction(() => document.getElementById("workspace-file").textContent === "compose.yaml");
    const id = (await env.received()).at(-1).id;
    await post({ type: "workspace-dirty", id, dirty: true });
    await page.waitForFunction(() => document.getElementById("workspace-file").textContent === "compose.yaml •");

    // Another file is read first, then the question; Cancel drops what was read.
    await open(env, ".env");
    while (asked.length < 1) await page.evaluate(() => new Promise((r) => setTimeout(r, 10)));
    assert.deepEqual(asked, [["confirm", "Discard unsaved changes?"]]);
    assert.equal((await label(page))[0], "compose.yaml •");
    // A target change is refused too, and the selector goes back.
    await page.selectOption("#workspace-target", "");
    assert.equal(await page.inputValue("#workspace-target"), "0");
    assert.equal(asked.length, 2);
    const event = await page.evaluate(() => {
      const e = new Event("beforeunload", { cancelable: true });
      dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(event, true);

    accept = true;
    await open(env, ".env");
    await page.waitForFunction(() => document.getElementById("workspace-file").textContent === ".env");
    assert.equal(asked.length, 3);
    assert.deepEqual(await current(page), ["/srv/app/.env"]);
    assert.equal(bridge.named("read_workspace_file").length, 3);
  } finally {
    await close();
  }
});

test("a read overtaken by another file, a close or a listing is dropped, answer or error", async () => {
  const env = await editor();
  const { page, bridge, close } = env;
  try {
    const reads = bridge.hold("read_workspace_file");
    await open(env, "compose.yaml");
    await open(env, ".env");
    reads[1].answer("PORT=8080\n");
    await page.waitForFunction(() => document.getElementById("workspace-file").textContent === ".env");
    reads[0].answer("stale");
    await open(env, "compose.yaml");
    await page.click("#workspace-close-file");
    reads[2].fail("Connection reset by peer");
    await open(env, "compose.yaml");
    await page.click("#folder-form button[type=submit]");
    await bridge.until("browse_directory", bridge.named("browse_directory").length);
    reads[3].answer("after the listing");
    await env.flush();
    await page.waitForFunction(() => document.getElementById("folder-status").textContent !== "Reading directory…");
    assert.deepEqual(await label(page), ["Open a file from Explorer", "", true, true]);
    assert.equal(await text(page, "folder-status"), "");
    assert.equal((await env.received()).some((m) => m.text === "stale" || m.text === "after the listing"), false);

    // A current read that fails shows its text in the explorer.
    await open(env, "compose.yaml");
    reads[4].fail("No such file or directory (os error 2)");
    await page.waitForFunction(() => document.getElementById("folder-status").textContent === "No such file or directory (os error 2)");
  } finally {
    await close();
  }
});
