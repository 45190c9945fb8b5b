// The page's structure and the names that other scripts rely on, the form constraints as the
// browser applies them, and the page without its graph library.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { fails, openConsole, startAll, text, views } from "./harness.mjs";

let env;
before(async () => { env = await startAll(); });
after(() => env?.stop());

const policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; worker-src 'self' blob:; " +
  "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'";

test("the page, its script and its style sheet are served with their types, whatever the query", async () => {
  const cases = [
    ["/", "text/html; charset=utf-8"],
    ["/?reload=3", "text/html; charset=utf-8"],
    ["/app.js", "text/javascript"],
    ["/style.css", "text/css"],
    ["/vendor/cytoscape.min.js", "text/javascript"],
  ];
  const page = await (await fetch(env.url)).text();
  for (const [route, type] of cases) {
    const answer = await fetch(new URL(route, env.url));
    assert.equal(answer.status, 200, route);
    assert.equal(answer.headers.get("content-type"), type, route);
    assert.equal(answer.headers.get("cache-control"), null, route);
    const body = await answer.text();
    if (route.startsWith("/?")) assert.equal(body, page);
  }
  for (const route of ["/app.js/", "/index.html", "/style.css/"]) {
    assert.equal((await fetch(new URL(route, env.url))).status, 404, route);
  }
});

test("the page holds no inline script or handler attribute and loads its scripts deferred, in order", async () => {
  const answer = await fetch(env.url);
  assert.equal(answer.headers.get("content-type"), "text/html; charset=utf-8");
  const html = await answer.text();
  const { page, close } = await openConsole(env.browser, env.url, { script: false });
  try {
    const seen = await page.evaluate((source) => {
      const doc = new DOMParser().parseFromString(source, "text/html");
      return {
        lang: doc.documentElement.lang,
        head: [...doc.head.children].map((element) =>
          element.getAttribute("charset") ?? element.getAttribute("content") ?? element.getAttribute("href") ??
          element.getAttribute("src") ?? element.textContent),
        deferred: [...doc.scripts].every((script) => script.defer && script.src),
        handlers: [...doc.querySelectorAll("*")].flatMap((element) =>
          element.getAttributeNames().filter((name) => name.startsWith("on")).map((name) => `${element.tagName} ${name}`)),
        styles: doc.querySelectorAll("style, [style]").length,
      };
    }, html);
    assert.deepEqual(seen, {
      lang: "en",
      head: ["utf-8", "width=device-width, initial-scale=1", "Zanthex Kestrune · Home console", "/style.css",
        "/vendor/cytoscape.min.js", "/vendor/monaco/vs/loader.js", "/app.js"],
      deferred: true,
      handlers: [],
      styles: 0,
    });
  } finally {
    await close();
  }
});

test("the console's policy is sent and enforced, and a violation would be seen", async () => {
  const answer = await fetch(env.url);
  assert.equal(answer.headers.get("content-security-policy"), policy);
  const { page, problems, close } = await openConsole(env.browser, env.url);
  try {
    assert.deepEqual(problems, []);
    const reported = page.waitForEvent("console", { predicate: (message) => /content security policy/i.test(message.text()) });
    const violated = await page.evaluate(() => new Promise((resolve) => {
      document.addEventListener("securitypolicyviolation", (event) => resolve(event.effectiveDirective), { once: true });
      const script = document.createElement("script");
      script.textContent = "window.__inline = true";
      document.body.appendChild(script);
    }));
    assert.match(violated, /^script-src/);
    assert.equal(await page.evaluate(() => window.__inline), undefined);
    await reported;
    assert.ok(problems.length > 0);
  } finally {
    await close();
  }
});

test("the names and ids that the desktop's appended script uses are there", async () => {
  // Without the editor library, so that the text area is still the editor when it is read.
  const { page, close } = await openConsole(env.browser, env.url, { routes: { "/vendor/monaco/vs/loader.js": fails } });
  try {
    const seen = await page.evaluate(() => ({
      dollar: typeof $ === "function" && $("notice") === document.getElementById("notice"),
      declarationName,
      editor: typeof editor,
      formValues: typeof formValues,
      download: document.getElementById("download-editor")?.tagName,
      fallback: document.getElementById("fallback-editor")?.value,
      gate: document.getElementById("workspace-gate")?.elements.url?.type,
      gateStatus: document.getElementById("workspace-gate-status")?.getAttribute("role"),
      nav: ["topology", "kubernetes", "nomad"].map((view) => document.querySelectorAll(`[data-view="${view}"]`).length),
    }));
    assert.deepEqual(seen, {
      dollar: true,
      declarationName: "proposal.txt",
      editor: "undefined",
      formValues: "function",
      download: "BUTTON",
      fallback: "# Zanthex Kestrune · proposed home workload\n# Import YAML: kestrune import-yaml iac/nomad\n" +
        "# Reviewed saved plans execute through the CLI.\n",
      gate: "url",
      gateStatus: "status",
      nav: [1, 1, 1],
    });
  } finally {
    await close();
  }
});

test("handlers are element properties, so assigning one replaces the page's own", async () => {
  let snapshots = 0;
  let clusterReads = 0;
  const { page, close } = await openConsole(env.browser, env.url, {
    routes: {
      "/api/snapshot": async (route) => { snapshots += 1; await route.continue(); },
      "/api/kubernetes": (route) => { clusterReads += 1; return route.fulfill({ status: 503, body: "{}" }); },
    },
  });
  try {
    const before = { snapshots, rows: (await views(page)).rows.length };
    await page.evaluate(() => {
      document.querySelector('nav [data-view="nomad"]').onclick = () => { window.__nav = true; };
      $("refresh").onclick = () => { window.__refresh = true; };
      $("filter").oninput = () => { window.__filter = true; };
      $("kube-form").onsubmit = (event) => { event.preventDefault(); window.__kube = true; };
    });
    await page.click('nav [data-view="nomad"]');
    await page.click("#refresh");
    await page.fill("#filter", "nothing matches this");
    await page.click('nav [data-view="kubernetes"]');
    await page.fill('#kube-form [name="context"]', "dev");
    await page.click("#kube-form button");
    const seen = await page.evaluate(() => ({
      flags: [window.__nav, window.__refresh, window.__filter, window.__kube],
      title: document.getElementById("page-title").textContent,
    }));
    assert.deepEqual(seen, { flags: [true, true, true, true], title: "Kubernetes" });
    assert.equal(snapshots, before.snapshots);
    assert.equal((await views(page)).rows.length, before.rows);
    assert.equal(clusterReads, 0);
  } finally {
    await close();
  }
});

test("every field pattern is valid for the browser and matches the whole value", async () => {
  const { page, close } = await openConsole(env.browser, env.url, { hash: "#aws" });
  try {
    const broken = await page.evaluate(() => [...document.querySelectorAll("[pattern]")].flatMap((input) => {
      try {
        new RegExp(input.pattern, "v");
        return [];
      } catch {
        return [`${input.form.id} ${input.name}`];
      }
    }));
    assert.deepEqual(broken, []);

    const image = `registry.home/serving:1@sha256:${"a".repeat(64)}`;
    const cases = [
      ["aws-form", "profile", "dev.profile-1", true],
      ["aws-form", "profile", "dev profile", false],
      ["aws-form", "region", "us-gov-west-1", true],
      ["aws-form", "region", "us-east", false],
      ["aws-form", "account", "123456789012", true],
      ["aws-form", "account", "1234567890123", false],
      ["aws-form", "role", "arn:aws:iam::123456789012:role/kestrune", true],
      ["aws-form", "role", "arn:aws:iam::123:role/x", false],
      ["aws-form", "role", "", true],
      ["aws-form", "external", "sts_external_id", true],
      ["aws-form", "external", "9lives", false],
      ["ec2-form", "name", "worker-1", true],
      ["ec2-form", "name", "1worker", false],
      ["ec2-form", "ami", "ami-0abc", true],
      ["ec2-form", "ami", "ami-XYZ", false],
      ["ec2-form", "instance_type", "t3.small", true],
      ["ec2-form", "instance_type", "t3small", false],
      ["ec2-form", "subnet", "subnet-0a1", true],
      ["ec2-form", "security_group", "sg-01", true],
      ["mistral-form", "name", "mistral-7b", true],
      ["mistral-form", "name", "Mistral", false],
      ["mistral-form", "model", "mistralai/Mistral-7B-Instruct-v0.3", true],
      ["mistral-form", "model", "mistralai", false],
      ["mistral-form", "image", image, true],
      ["mistral-form", "image", image.slice(0, -1), false],
      ["mistral-form", "gpus", "64", true],
      ["mistral-form", "gpus", "65", false],
      ["mistral-form", "gpus", "0", false],
      ["kube-form", "namespace", "kube-system", true],
      ["kube-form", "namespace", "a", true],
      ["kube-form", "namespace", "-a", false],
      ["kube-form", "namespace", "a.b", false],
      ["create-form", "name", "web", true],
      ["create-form", "name", "Web", false],
      ["create-form", "target", "10.0.0.5:4647", true],
      ["create-form", "target", "10.0.0.5 4647", false],
      ["create-form", "scope", "service_agent", true],
      ["workspace-gate", "url", "http://127.0.0.1:8787/#cap", true],
      ["workspace-gate", "url", "not a url", false],
      ["intent-form", "intent", "x".repeat(8192), true],
    ];
    const results = await page.evaluate((all) => all.map(([form, name, value]) => {
      const field = document.getElementById(form).elements[name];
      field.value = value;
      return field.checkValidity();
    }), cases);
    assert.deepEqual(results, cases.map((c) => c[3]));
    assert.equal(await page.evaluate(() => {
      const intent = document.getElementById("intent");
      return intent.maxLength;
    }), 8192);
  } finally {
    await close();
  }
});

test("form values are the named controls as strings, without unchecked boxes", async () => {
  const { page, close } = await openConsole(env.browser, env.url, { hash: "#ec2" });
  try {
    const seen = await page.evaluate(() => {
      const unchecked = formValues($("ec2-form"));
      $("ec2-form").elements.ssm_setup.checked = true;
      return { unchecked, checked: formValues($("ec2-form")).ssm_setup, model: formValues($("mistral-form")) };
    });
    assert.deepEqual(seen.unchecked, {
      name: "worker", ami: "", ssm_ami: "", instance_type: "t3.small", subnet: "", security_group: "",
    });
    assert.equal(seen.checked, "on");
    assert.deepEqual(seen.model, { name: "mistral", model: "", image: "", datacenter: "home", driver: "podman", gpus: "1" });
  } finally {
    await close();
  }
});

test("without the graph library the table, the filter, the details and the panes still work", async () => {
  const { page, problems, close } = await openConsole(env.browser, env.url, { routes: { "/vendor/cytoscape.min.js": fails } });
  try {
    const seen = await views(page);
    assert.equal(seen.graph, null);
    assert.ok(seen.rows.length > 0);
    assert.equal(await page.evaluate(() => document.getElementById("graph").childElementCount), 0);
    assert.notEqual(await text(page, "mode"), "DISCONNECTED");
    assert.notEqual(await text(page, "systemctl-observations"), "No observations loaded.");

    const [label] = seen.rows[seen.rows.length - 1];
    await page.fill("#filter", label);
    assert.ok((await views(page)).rows.every((row) => `${row[0]} ${row[1]}`.toLowerCase().includes(label.toLowerCase())));
    await page.click('nav [data-view="workloads"]');
    await page.getByRole("button", { name: `Inspect ${label}` }).first().click();
    await page.waitForFunction(() => location.hash === "#topology");
    assert.equal(await text(page, "detail-name"), label);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
