// The desktop page's frame in Chromium with a recording bridge: markup and policy, settings and
// the console frame, minimising, the guide, the console's messages and the bug report.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { startAll, top } from "./harness.mjs";
import { appOrigin, Bridge, openDesktop, panelHttp, sampleTree, text } from "./desktop-harness.mjs";

let env;
before(async () => { env = await startAll(); });
after(() => env?.stop());

const desktop = (options = {}) => openDesktop(env.browser, { consoleUrl: env.url, windows: true, ...options });
const consoleFrame = async (page) => (await page.$("#console")).contentFrame();
const editorFrame = (page) => page.frame({ url: panelHttp + "/workspace-editor" });
const consoleSrc = (page) => page.evaluate(() => document.getElementById("console").src);
// The console frame has loaded the address it was last given and drawn its table.
async function consoleDrawn(page) {
  const frame = await consoleFrame(page);
  await frame.waitForURL(await consoleSrc(page));
  // A hidden frame draws no animation frames, so poll on a timer.
  await frame.waitForFunction(() => document.querySelectorAll("#resources tr").length > 0, null, { polling: 50 });
  return frame;
}

test("the page loads its own files in order, carries no inline script, and starts as the desktop does", async () => {
  const { page, bridge, problems, close } = await desktop({ bridge: new Bridge({ tree: sampleTree }) });
  try {
    const html = await page.evaluate(() => fetch("/index.html").then((r) => r.text()));
    const seen = await page.evaluate((source) => {
      const doc = new DOMParser().parseFromString(source, "text/html");
      return {
        head: [...doc.head.querySelectorAll("link, script")].map((e) => e.getAttribute("href") ?? e.getAttribute("src")),
        deferred: [...doc.scripts].every((s) => s.defer && s.src),
        handlers: [...doc.querySelectorAll("*")].flatMap((e) => e.getAttributeNames().filter((n) => n.startsWith("on"))),
        body: [...doc.body.children].map((e) => e.id),
        title: doc.title,
      };
    }, html);
    assert.deepEqual(seen, {
      head: ["vendor/xterm.css", "shell.css", "vendor/xterm.js", "vendor/addon-fit.js", "shell.js", "workspace.js",
        "editor-bridge.js", "feedback.js"],
      deferred: true,
      handlers: [],
      body: ["", "settings", "console", "compact-console", "dock", "bug-dialog", "server-dialog", "guide"],
      title: "Kestrune",
    });
    // Start-up: the configuration is read first, then the home directory and the first listing.
    assert.deepEqual(bridge.calls.slice(0, 3).map((c) => [c.name, c.args]),
      [["configure", { config: null }], ["workspace_home", {}], ["browse_directory", { server: null, path: "." }]]);
    assert.match(await consoleSrc(page), /^http:\/\/kestrune\.localhost\/\?reload=\d+$/);
    await consoleDrawn(page);
    // The dock opens on the home directory with the console minimised.
    await page.waitForFunction(() => document.getElementById("folder-path").value === "/home/operator");
    assert.equal(await page.evaluate(() => document.getElementById("console").hidden), true);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the settings form applies a configuration, reloads the console, and keeps the inputs on a refusal", async () => {
  const { page, bridge, problems, close } = await desktop();
  try {
    const values = () => page.evaluate(() => ["repo", "root", "nomad", "consul"].map((id) => document.getElementById(id).value));
    const events = () => page.evaluate(() => window.configs);
    await page.evaluate(() => {
      window.configs = [];
      addEventListener("kestrune-workspace-config", (event) => configs.push(event.detail));
    });
    await page.click("#settings-toggle");
    assert.equal(await page.isVisible("#settings"), true);

    const cases = [
      { name: "all blank selects the sample", fill: ["", " ", "", ""], sent: { repo: null, root: null, nomad: null, consul: null },
        status: "Settings saved", reloads: true },
      { name: "only a Nomad endpoint", fill: ["/srv/infra", "", "http://127.0.0.1:4646", ""],
        sent: { repo: "/srv/infra", root: null, nomad: "http://127.0.0.1:4646", consul: null },
        status: "Provide both Nomad and Consul endpoints", reloads: false },
      { name: "both endpoints, trimmed", fill: [" /srv/infra ", "/srv/exec", "http://127.0.0.1:4646 ", " http://127.0.0.1:8500"],
        sent: { repo: "/srv/infra", root: "/srv/exec", nomad: "http://127.0.0.1:4646", consul: "http://127.0.0.1:8500" },
        status: "Settings saved", reloads: true },
    ];
    for (const c of cases) {
      const before = await consoleSrc(page);
      const sent = bridge.named("configure").length;
      const fired = (await events()).length;
      for (const [i, id] of ["repo", "root", "nomad", "consul"].entries()) await page.fill("#" + id, c.fill[i]);
      await page.click("#settings button[type=submit]");
      await page.waitForFunction((want) => document.getElementById("status").textContent === want, c.status);
      assert.deepEqual(bridge.named("configure")[sent].args, { config: c.sent }, c.name);
      if (c.reloads) {
        assert.notEqual(await consoleSrc(page), before, c.name);
        assert.deepEqual(await values(), Object.values(c.sent).map((v) => v ?? ""), c.name);
        assert.deepEqual((await events()).at(-1), c.sent, c.name);
        assert.deepEqual(await page.evaluate(() => currentConfig), c.sent, c.name);
      } else {
        assert.equal(await consoleSrc(page), before, c.name);
        assert.deepEqual(await values(), c.fill, c.name);
        assert.equal((await events()).length, fired, c.name);
      }
    }

    // The reloaded frame is a new console document.
    await consoleDrawn(page);
    await page.click("#reset");
    await page.waitForFunction(() => document.getElementById("status").textContent === "Bundled sample selected");
    assert.deepEqual(bridge.named("configure").at(-1).args, { config: {} });
    assert.deepEqual(await values(), ["", "", "", ""]);
    assert.deepEqual(await page.evaluate(() => currentConfig), { repo: null, root: null, nomad: null, consul: null });

    await page.click("#settings-toggle");
    assert.equal(await page.isVisible("#settings"), false);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a configuration that fails to load, and hostile text in it, are shown as text", async () => {
  const hostile = "<img src=x id=injected>";
  const failing = new Bridge();
  failing.handlers.configure = () => { throw "<b id=injected>configuration</b> unreadable"; };
  const odd = new Bridge();
  odd.config = { repo: hostile, root: null, nomad: null, consul: null };
  for (const [bridge, check] of [
    [failing, async (page) => assert.equal(await text(page, "status"), "<b id=injected>configuration</b> unreadable")],
    [odd, async (page) => assert.equal(await page.inputValue("#repo"), hostile)],
  ]) {
    const { page, problems, close } = await desktop({ bridge, settle: false });
    try {
      await page.waitForFunction(() => document.getElementById("status").textContent || document.getElementById("repo").value);
      await check(page);
      assert.equal(await page.locator("#injected").count(), 0);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  }
});

test("the folder pickers fill their input, a cancel changes nothing, a failure is reported", async () => {
  const { page, bridge, close } = await desktop();
  try {
    await page.click("#settings-toggle");
    bridge.picked = "/srv/picked repo";
    await page.click("[data-pick=repo]");
    await page.waitForFunction(() => document.getElementById("repo").value === "/srv/picked repo");
    assert.deepEqual(bridge.named("plugin:dialog|open")[0].args, { options: { directory: true, multiple: false } });
    await page.fill("#root", "/kept");
    bridge.picked = null;
    await page.click("[data-pick=root]");
    await bridge.until("plugin:dialog|open", 2);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await page.inputValue("#root"), "/kept");
    bridge.handlers["plugin:dialog|open"] = () => { throw "dialog unavailable"; };
    await page.click("[data-pick=root]");
    await page.waitForFunction(() => document.getElementById("status").textContent === "dialog unavailable");
    assert.equal(await page.inputValue("#root"), "/kept");
  } finally {
    await close();
  }
});

test("minimising the console swaps the frame for the line, turns the chevron and relabels the toggle", async () => {
  const { page, close } = await desktop();
  try {
    const state = () => page.evaluate(() => {
      const toggle = document.getElementById("console-toggle");
      return {
        frame: !document.getElementById("console").hidden,
        line: !document.getElementById("compact-console").hidden,
        expanded: toggle.getAttribute("aria-expanded"),
        label: [toggle.getAttribute("aria-label"), toggle.title],
        compact: document.body.classList.contains("console-compact"),
        chevron: getComputedStyle(toggle.firstElementChild).transform,
      };
    });
    // The dock opens at load with the console minimised.
    const minimised = await state();
    assert.deepEqual({ ...minimised, chevron: undefined }, {
      frame: false, line: true, expanded: "false", label: ["Restore console", "Restore console"], compact: true, chevron: undefined,
    });
    assert.equal(await text(page, "compact-console"), "Infrastructure console minimised");
    await page.click("#console-toggle");
    const restored = await state();
    assert.deepEqual({ ...restored, chevron: undefined }, {
      frame: true, line: false, expanded: "true", label: ["Minimise console", "Minimise console"], compact: false, chevron: undefined,
    });
    // Where the transform sends the box's bottom-right corner is where the chevron points; the
    // shift moves it off the centre the other way.
    const pointing = (transform) => {
      const [a, b, c, d, , f] = transform.match(/-?[\d.e-]+/g).map(Number);
      return { up: b + d < 0 && Math.abs(a + c) < 0.01, down: b + d > 0 && Math.abs(a + c) < 0.01, shift: Math.sign(f) };
    };
    assert.deepEqual(pointing(restored.chevron), { up: true, down: false, shift: 1 });
    assert.deepEqual(pointing(minimised.chevron), { up: false, down: true, shift: -1 });
    await page.click("#console-toggle");
    assert.deepEqual(await state(), minimised);
  } finally {
    await close();
  }
});

test("the guide opens, asks the console for a view, and leads to the settings and the server dialog", async () => {
  const { page, problems, close } = await desktop();
  try {
    const frame = await consoleFrame(page);
    await frame.waitForFunction(() => document.querySelectorAll("[data-view]").length > 0, null, { polling: 50 });
    await frame.evaluate(() => {
      window.views = [];
      addEventListener("message", (event) => { if (event.source === parent) views.push(event.data); });
    });
    for (const [button, view] of [["Open Fleet topology", "topology"], ["Open Kubernetes", "kubernetes"], ["Open Nomad", "nomad"]]) {
      const seen = await frame.evaluate(() => views.length);
      await page.click("#guide-toggle");
      assert.equal(await page.evaluate(() => document.getElementById("guide").matches(":modal")), true);
      await page.click(`#guide button:text-is("${button}")`);
      await frame.waitForFunction((n) => views.length === n + 1, seen, { polling: 50 });
      assert.deepEqual(await frame.evaluate(() => views.at(-1)), { type: "kestrune-guide-view", view });
      assert.deepEqual(await page.evaluate(() => [document.getElementById("guide").open, document.getElementById("console").hidden,
        document.activeElement.id]), [false, false, "console"]);
      await page.click("#console-toggle");
    }
    await page.click("#guide-toggle");
    await page.click("#guide-settings");
    assert.deepEqual(await page.evaluate(() => [document.getElementById("guide").open, document.getElementById("settings").hidden,
      document.activeElement.id]), [false, false, "repo"]);
    await page.click("#guide-toggle");
    await page.click("#guide-add");
    assert.deepEqual(await page.evaluate(() => [document.getElementById("guide").open,
      document.getElementById("server-dialog").matches(":modal"), document.activeElement.id]), [false, true, "server-target"]);
    await page.click("#server-dialog [data-close=server-dialog]");
    await page.click("#guide-toggle");
    await page.click("#guide [data-close=guide]");
    assert.equal(await page.evaluate(() => document.getElementById("guide").open), false);
    assert.equal(await page.locator("#guide pre").textContent(),
      "kestrune --root /workspace nomad-plan \\\n  --endpoint http://10.0.0.10:4646 \\\n" +
      "  --file /workspace/job.json --namespace default --region global\n\n" +
      "kestrune --root /workspace operation-apply PLAN_UUID --digest SHA256");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the console frame's proposal and IDE messages reach the commands; any other sender is ignored", async () => {
  const { page, bridge, close } = await desktop();
  try {
    const frame = await consoleDrawn(page);
    await editorFrame(page).waitForFunction(() => window.post, null, { polling: 50 });
    const post = (target, message) => target.evaluate((m) => parent.postMessage(m, "*"), message);
    const status = (want) => page.waitForFunction((w) => document.getElementById("status").textContent === w, want);
    const proposal = { type: "kestrune-save-proposal", name: "nomad-server.hcl", text: "server {\n  enabled = true\n}\n" };

    const answers = [
      [() => true, "Proposal saved"],
      [() => false, "Save cancelled"],
      [() => { throw "Proposal exceeds 1 MiB"; }, "Proposal exceeds 1 MiB"],
    ];
    for (const [answer, want] of answers) {
      bridge.handlers.save_proposal = answer;
      await post(frame, proposal);
      await status(want);
    }
    assert.deepEqual(bridge.named("save_proposal").map((c) => c.args),
      Array(3).fill({ name: proposal.name, text: proposal.text }));

    await post(frame, { type: "kestrune-open-ide", url: "http://127.0.0.1:8443/?tkn=abc" });
    await status("Workspace IDE opened");
    bridge.handlers.open_ide = () => { throw "Use a loopback address"; };
    await post(frame, { type: "kestrune-open-ide", url: "http://example.test/" });
    await status("Use a loopback address");
    assert.deepEqual(bridge.named("open_ide").map((c) => c.args.url), ["http://127.0.0.1:8443/?tkn=abc", "http://example.test/"]);

    // Forged senders: the editor frame shares the console's origin; the page itself; the console
    // frame's window showing another origin. None may reach a command.
    const calls = bridge.calls.length;
    await post(editorFrame(page), proposal);
    await page.evaluate((m) => postMessage(m, "*"), proposal);
    await post(frame, { type: "kestrune-unknown", name: "x", text: "y" });
    await post(frame, null);
    await page.context().route("https://kestrune.localhost/**", (route) =>
      route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><title>elsewhere</title>" }));
    await page.evaluate(() => { document.getElementById("console").src = "https://kestrune.localhost/elsewhere"; });
    await frame.waitForURL("https://kestrune.localhost/elsewhere");
    await post(frame, proposal);
    await post(frame, { type: "kestrune-open-ide", url: "http://127.0.0.1:2/" });
    await page.evaluate(() => reload());
    await consoleDrawn(page);
    // A message posted after the forged ones arrives after them; its answer shows they were dropped.
    await post(frame, { type: "kestrune-open-ide", url: "http://127.0.0.1:1/" });
    await bridge.until("open_ide", 3);
    assert.deepEqual(bridge.calls.slice(calls).map((c) => [c.name, c.args]), [["open_ide", { url: "http://127.0.0.1:1/" }]]);
  } finally {
    await close();
  }
});

test("the bug report: reference, capture time and mode, preview, validation, copy and save", async () => {
  const held = new Bridge();
  const configure = held.hold("configure");
  const { page, bridge, problems, close } = await desktop({
    bridge: held,
    settle: false,
    // Small random numbers show the padding of the reference.
    init: () => {
      const values = [[0x1f, 0xabc], [0xdeadbeef, 0x7]];
      crypto.getRandomValues = (array) => { array.set(values.shift() ?? [1, 2]); return array; };
    },
  });
  try {
    const preview = () => page.inputValue("#bug-preview");
    const status = (want) => page.waitForFunction((w) => document.getElementById("bug-status").textContent === w, want);
    await page.waitForFunction(() => typeof currentConfig === "undefined" && document.getElementById("bug-toggle").onclick);
    await page.click("#bug-toggle");
    assert.equal(await page.evaluate(() => document.activeElement.id), "bug-summary");
    const lines = (await preview()).split("\n");
    assert.deepEqual(lines.slice(0, 2), ["Kestrune desktop bug report", "Reference: KES-0000001f00000abc"]);
    assert.match(lines[2], /^Captured \(UTC\): \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.equal(lines[3], "Console mode: Unknown");

    // A report in progress survives closing the dialog; its mode does not follow the configuration.
    await page.fill("#bug-summary", "  The dock froze  ");
    await page.fill("#bug-steps", "\n1. Open a terminal\n2. Paste a script\n");
    await page.fill("#bug-expected", " Output keeps flowing ");
    await page.click("#bug-close");
    configure[0].answer({ repo: null, root: null, nomad: "http://127.0.0.1:4646", consul: "http://127.0.0.1:8500" });
    await page.waitForFunction(() => typeof currentConfig !== "undefined");
    await page.click("#bug-toggle");
    const report = await preview();
    assert.deepEqual(report.split("\n").slice(3), ["Console mode: Unknown", "", "What happened?", "The dock froze", "",
      "Steps to reproduce", "1. Open a terminal", "2. Paste a script", "", "Expected result", "Output keeps flowing"]);

    const saves = bridge.hold("save_proposal");
    await page.click("#bug-save");
    await page.click("#bug-save", { force: true });
    await bridge.until("save_proposal");
    assert.deepEqual(await page.evaluate(() => [document.getElementById("bug-save").disabled, document.getElementById("bug-new").disabled]),
      [true, true]);
    assert.equal(saves.length, 1);
    assert.deepEqual(saves[0].args, { name: "kestrune-bug-KES-0000001f00000abc.txt", text: report });
    saves[0].answer(true);
    await status("Report saved. Share the file with support.");
    assert.deepEqual(await page.evaluate(() => [document.getElementById("bug-save").disabled, document.getElementById("bug-new").disabled]),
      [false, false]);
    await page.click("#bug-save");
    await bridge.until("save_proposal", 2);
    saves[1].answer(false);
    await status("Save cancelled.");
    assert.equal(await preview(), report);
    await page.click("#bug-save");
    await bridge.until("save_proposal", 3);
    saves[2].fail("No space left on device (os error 28)");
    await status("Could not save the report. Try again or copy it from the preview.");
    bridge.release("save_proposal");

    // A new report takes the mode of the configuration now in force.
    await page.click("#bug-new");
    assert.deepEqual((await preview()).split("\n").slice(1, 4).filter((l) => !l.startsWith("Captured")),
      ["Reference: KES-deadbeef00000007", "Console mode: Live"]);
    assert.deepEqual(await page.evaluate(() => [document.getElementById("bug-summary").value, document.getElementById("bug-status").textContent,
      document.activeElement.id]), ["", "", "bug-summary"]);

    // Empty and blank summaries are refused at the field; nothing is saved or copied.
    for (const blank of ["", "   \n "]) {
      await page.fill("#bug-summary", blank);
      await page.click("#bug-save");
      await page.click("#bug-copy");
      assert.equal(await page.evaluate(() => document.getElementById("bug-summary").validationMessage), "Describe what happened.");
      assert.equal(bridge.named("save_proposal").length, 3);
      assert.equal(await text(page, "bug-status"), "");
    }
    await page.fill("#bug-summary", "x");
    assert.equal(await page.evaluate(() => document.getElementById("bug-summary").validationMessage), "");

    // A clipboard that refuses leaves the preview selected for the user's own copy.
    await page.evaluate(() => {
      window.writeText = navigator.clipboard.writeText;
      navigator.clipboard.writeText = () => Promise.reject(new DOMException("Write permission denied.", "NotAllowedError"));
    });
    await page.click("#bug-copy");
    await status("Use your copy shortcut to copy the selected report.");
    assert.deepEqual(await page.evaluate(() => {
      const area = document.getElementById("bug-preview");
      return [document.activeElement.id, area.selectionStart, area.selectionEnd === area.value.length];
    }), ["bug-preview", 0, true]);
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: appOrigin });
    await page.evaluate(() => { navigator.clipboard.writeText = window.writeText; });
    await page.click("#bug-copy");
    await status("Report copied.");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await preview());
    // Typing clears the status line.
    await page.type("#bug-expected", "y");
    assert.equal(await text(page, "bug-status"), "");
    assert.match(await preview(), /\nExpected result\ny$/);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a bug report after the sample is chosen says Fixture", async () => {
  const { page, close } = await desktop();
  try {
    await page.click("#settings-toggle");
    await page.click("#reset");
    await page.waitForFunction(() => document.getElementById("status").textContent === "Bundled sample selected");
    await page.click("#bug-toggle");
    assert.equal((await page.inputValue("#bug-preview")).split("\n")[3], "Console mode: Fixture");
  } finally {
    await close();
  }
});

test("screenshots of the window on the sample console, the settings and the guide", async () => {
  const shots = path.join(top, "build", "screenshots");
  mkdirSync(shots, { recursive: true });
  const { page, problems, close } = await desktop({ bridge: new Bridge({ tree: sampleTree }) });
  try {
    await page.click("#dock-toggle");
    await consoleDrawn(page);
    await page.screenshot({ path: path.join(shots, "desktop-console.png") });
    await page.click("#settings-toggle");
    await page.screenshot({ path: path.join(shots, "desktop-settings.png") });
    await page.click("#settings-toggle");
    await page.click("#guide-toggle");
    await page.click("#guide summary");
    await page.screenshot({ path: path.join(shots, "desktop-guide.png") });
    await page.click("#guide [data-close=guide]");
    await page.click("#bug-toggle");
    await page.fill("#bug-summary", "The terminal stops drawing after a long paste.");
    await page.screenshot({ path: path.join(shots, "desktop-bug-report.png") });
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
