// Proposals as a user makes them: forms filled and submitted in the page, the editor's text
// compared byte for byte with a hand-written file, and each file read back by a reader of its
// format.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { editorLoaded, editorState, fails, openConsole, startAll, text, top } from "./harness.mjs";

const require = createRequire(import.meta.url);
const YAML = require("yaml");
const { parse: parseHcl } = require("@cdktf/hcl2json");

let env;
before(async () => { env = await startAll(); });
after(() => env?.stop());

const fixture = (name) => readFileSync(path.join(top, "e2e", "fixtures", "proposals", name), "utf8");

const handOff = {
  agent: "Download and review agent configuration, TLS/ACL settings and join targets before enrollment.",
  ansible: "Download and review inventory and roles with Ansible syntax/check mode before execution.",
  terraform: "Download and review in your enrolled IaC workspace, then validate and review a saved Kestrune plan before applying.",
  job: "Download and review with nomad job validate and nomad job plan before submitting.",
};

// Types each value into the form's field of that name; booleans set checkboxes.
async function fill(page, form, values) {
  for (const [name, value] of Object.entries(values)) {
    const field = page.locator(`#${form} [name="${name}"]`);
    if (typeof value === "boolean") await field.setChecked(value);
    else if (await field.evaluate((element) => element.tagName === "SELECT")) await field.selectOption(value);
    else await field.fill(value);
  }
}

// Submits with the form's button (in its own view) and waits for the hand-off, which shows the
// workspace view.
async function submit(page, form) {
  await page.locator(`#${form} button[type="submit"], #${form} button:not([type])`).first().click();
  await page.waitForFunction(() => location.hash === "#workspace");
  return editorState(page);
}

// Reads an HCL file with HashiCorp's own parser; a string comes back as its template text.
const hcl = (name, source) => parseHcl(name, source);

test("the creation dialog writes server, client and playbook files from its fields", async () => {
  const cases = [
    {
      kind: "server", fields: { name: "web", target: "10.0.0.5", join: "nomad-1.home.internal:4648" },
      file: "web.nomad.hcl", fixture: "web.nomad.hcl", language: "plaintext", handOff: handOff.agent,
      read: async (source) => {
        const parsed = await hcl("web.nomad.hcl", source);
        assert.equal(parsed.bind_addr, "10.0.0.5");
        assert.deepEqual(parsed.server[0].server_join[0].retry_join, ["nomad-1.home.internal:4648"]);
        assert.equal(parsed.server[0].bootstrap_expect, 3);
      },
    },
    {
      kind: "server", fields: { name: "db-2", target: "fd00::5", join: "10.0.0.1:4648", scope: "dc_east.1" },
      file: "db-2.nomad.hcl", fixture: "db-2.nomad.hcl", language: "plaintext", handOff: handOff.agent,
      read: async (source) => assert.equal((await hcl("db-2.nomad.hcl", source)).datacenter, "dc_east.1"),
    },
    {
      kind: "client", fields: { name: "edge-1", target: "192.168.1.20", join: "10.0.0.5" },
      file: "edge-1.consul.json", fixture: "edge-1.consul.json", language: "json", handOff: handOff.agent,
      read: (source) => assert.deepEqual(Object.keys(JSON.parse(source)),
        ["node_name", "data_dir", "datacenter", "bind_addr", "server", "retry_join", "leave_on_terminate"]),
    },
    {
      kind: "setup", fields: { name: "db", target: "db_hosts", scope: "preflight" },
      file: "db.setup.yml", fixture: "db.setup.yml", language: "yaml", handOff: handOff.ansible,
      read: (source) => assert.deepEqual(YAML.parse(source), JSON.parse(source)),
    },
    {
      // Words that a YAML reader would take for booleans, null or numbers stay strings.
      kind: "enforcement", fields: { name: "yes", target: "null", scope: "1e3" },
      file: "yes.enforcement.yml", fixture: "yes.enforcement.yml", language: "yaml", handOff: handOff.ansible,
      read: (source) => {
        for (const version of ["1.1", "1.2"]) {
          assert.deepEqual(YAML.parse(source, { version }), [{
            name: "enforcement: yes", hosts: "null", become: true, gather_facts: true, roles: ["1e3"], tags: ["enforcement"],
          }]);
        }
      },
    },
  ];
  const { page, problems, close } = await openConsole(env.browser, env.url, { hash: "#tasks" });
  try {
    await editorLoaded(page);
    for (const c of cases) {
      await page.evaluate(() => { location.hash = "#topology"; });
      await page.click(`[data-page="topology"] [data-create="${c.kind}"]`);
      const agent = c.kind === "server" || c.kind === "client";
      assert.deepEqual(await page.evaluate(() => {
        const form = document.getElementById("create-form");
        return {
          open: document.getElementById("create-dialog").open,
          title: document.getElementById("create-title").textContent,
          joinShown: !document.getElementById("join-field").hidden,
          joinRequired: form.elements.join.required,
          scope: form.elements.scope.value,
          name: form.elements.name.value,
        };
      }), { open: true, title: `Add ${c.kind}`, joinShown: agent, joinRequired: agent, scope: agent ? "home" : "", name: "" }, c.file);
      await fill(page, "create-form", c.fields);
      await page.click('#create-form button[type="submit"]');
      await page.waitForFunction(() => location.hash === "#workspace");
      const seen = await editorState(page);
      const want = fixture(c.fixture);
      assert.equal(seen.text, want, c.file);
      assert.deepEqual({ ...seen, text: undefined }, {
        name: c.file, text: undefined, language: c.language, decision: `${c.file} · ready for review. ${c.handOff}`, download: true,
      }, c.file);
      assert.equal(await page.evaluate(() => document.getElementById("create-dialog").open), false);
      await c.read(seen.text);
    }
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the dialog keeps what it was given: required join address, cancel, and a reset on opening", async () => {
  const { page, close } = await openConsole(env.browser, env.url, { hash: "#workloads" });
  try {
    const before = await editorState(page);
    await page.click('[data-page="workloads"] [data-create="server"]');
    await fill(page, "create-form", { name: "web", target: "10.0.0.5" });
    await page.click('#create-form button[type="submit"]');
    // The browser refuses the missing join address; nothing is handed off.
    assert.equal(await page.evaluate(() => document.getElementById("create-dialog").open), true);
    assert.equal(await page.evaluate(() => location.hash), "#workloads");
    await page.click("#cancel-create");
    assert.equal(await page.evaluate(() => document.getElementById("create-dialog").open), false);
    assert.deepEqual(await editorState(page), before);

    // Opened again for a playbook, the earlier text is gone and the join address is not asked for.
    await page.click('[data-page="workloads"] [data-create="client"]');
    assert.equal(await page.evaluate(() => document.getElementById("create-form").elements.target.value), "");
    await page.click("#cancel-create");
    await page.evaluate(() => { location.hash = "#tasks"; });
    await page.click('[data-page="tasks"] [data-create="setup"]');
    await fill(page, "create-form", { name: "db", target: "db_hosts", scope: "preflight" });
    await page.click('#create-form button[type="submit"]');
    await page.waitForFunction(() => location.hash === "#workspace");
    assert.equal((await editorState(page)).text, fixture("db.setup.yml"));
  } finally {
    await close();
  }
});

const defaultAuthority = {
  profile: "default", region: "us-east-1", account: "123456789012", owner: "ops",
  role: "", external: "", instance_profile: "", ssm_document: "AWS-GatherSoftwareInventory",
};
const defaultEc2 = {
  name: "worker", ami: "ami-0abc", ssm_ami: "", instance_type: "t3.small", subnet: "subnet-0a1", security_group: "sg-01",
  ssm_setup: false,
};

async function useAuthority(page, authority) {
  await page.click('nav [data-view="aws"]');
  await fill(page, "aws-form", authority);
  await page.click('#aws-form button[type="submit"]');
  return text(page, "aws-status");
}

test("the EC2 form writes the declaration for the chosen authority", async () => {
  const cases = [
    {
      name: "minimal", fixture: "minimal.tf", file: "worker.tf", authority: {}, ec2: {},
      status: "Selected profile default, account 123456789012, region us-east-1. Used by subsequent EC2 declarations; STS verification occurs at plan time.",
    },
    {
      name: "role, external variable, instance profile, SSM parameter and association, with quotes and templates",
      fixture: "full.tf", file: "Web_1.tf",
      authority: {
        profile: "dev.profile-1", region: "eu-west-2", account: "210987654321",
        owner: "Ops \"blue\" \\ ${var.secret} %{ if true }x%{ endif } Zoë ☃",
        role: "arn:aws:iam::210987654321:role/deploy\"${x}\\", external: "sts_external_id",
        instance_profile: "kestrune-ssm ${p}", ssm_document: "Doc \"A\" ${d} %{e}",
      },
      ec2: {
        name: "Web_1", ami: "", ssm_ami: "/aws/service/ami-amazon-linux-latest/al2023 ${q}", instance_type: "m5.large",
        subnet: "subnet-0abc", security_group: "sg-0def", ssm_setup: true,
      },
      status: "Selected profile dev.profile-1, account 210987654321, region eu-west-2, role arn:aws:iam::210987654321:role/deploy\"${x}\\. " +
        "Used by subsequent EC2 declarations; STS verification occurs at plan time.",
      read: (parsed) => {
        // What the HCL reader holds as literal text is what the user typed, escapes and all.
        const literal = (value) => value.replaceAll("$${", "${").replaceAll("%%{", "%{");
        const provider = parsed.provider.aws[0];
        assert.equal(literal(provider.default_tags[0].tags.Owner), "Ops \"blue\" \\ ${var.secret} %{ if true }x%{ endif } Zoë ☃");
        assert.equal(literal(provider.assume_role[0].role_arn), "arn:aws:iam::210987654321:role/deploy\"${x}\\");
        assert.equal(provider.assume_role[0].external_id, "${var.sts_external_id}");
        assert.equal(literal(parsed.resource.aws_instance.Web_1[0].iam_instance_profile), "kestrune-ssm ${p}");
        assert.equal(parsed.resource.aws_instance.Web_1[0].ami, "${data.aws_ssm_parameter.ami.value}");
        assert.equal(literal(parsed.resource.aws_ssm_association.setup[0].name), "Doc \"A\" ${d} %{e}");
      },
    },
    {
      name: "a role without an external variable", fixture: "role-only.tf", file: "worker.tf",
      authority: { role: "arn:aws:iam::123456789012:role/kestrune" }, ec2: {},
      status: "Selected profile default, account 123456789012, region us-east-1, role arn:aws:iam::123456789012:role/kestrune. " +
        "Used by subsequent EC2 declarations; STS verification occurs at plan time.",
    },
    {
      name: "an external variable without a role", fixture: "external-only.tf", file: "worker.tf",
      authority: { external: "sts_id" }, ec2: {},
    },
    {
      // HCL knows no "\b" or "\f" escape: backspace and form feed are written as \u escapes,
      // while a typed backslash before a "b" or an "f" stays an escaped backslash.
      name: "control characters in quoted values", fixture: "controls.tf", file: "ctl.tf",
      authority: { owner: "Ops\fBlue\bTeam \\b \\f \t\u0001", instance_profile: "ip\f" }, ec2: { name: "ctl" },
      read: (parsed) => {
        assert.equal(parsed.provider.aws[0].default_tags[0].tags.Owner, "Ops\fBlue\bTeam \\b \\f \t\u0001");
        assert.equal(parsed.resource.aws_instance.ctl[0].iam_instance_profile, "ip\f");
      },
    },
    {
      name: "an SSM parameter of blanks counts as none", fixture: "blank-ssm.tf", file: "box.tf",
      authority: { owner: "Ünal", instance_profile: "ip", ssm_document: "My Doc" },
      ec2: { name: "box", ami: "ami-0f00", ssm_ami: "   " },
    },
  ];
  const { page, problems, close } = await openConsole(env.browser, env.url);
  try {
    await editorLoaded(page);
    for (const c of cases) {
      const status = await useAuthority(page, { ...defaultAuthority, ...c.authority });
      if (c.status) assert.equal(status, c.status, c.name);
      await page.click("#open-ec2");
      await page.waitForFunction(() => location.hash === "#ec2");
      await fill(page, "ec2-form", { ...defaultEc2, ...c.ec2 });
      const seen = await submit(page, "ec2-form");
      assert.equal(seen.text, fixture(c.fixture), c.name);
      assert.deepEqual({ ...seen, text: undefined }, {
        name: c.file, text: undefined, language: "plaintext", decision: `${c.file} · ready for review. ${handOff.terraform}`, download: true,
      }, c.name);
      const parsed = await hcl(c.file, seen.text);
      c.read?.(parsed);
    }
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the AMI ID is required exactly while the SSM parameter holds only blanks", async () => {
  const { page, close } = await openConsole(env.browser, env.url, { hash: "#ec2" });
  try {
    const required = [];
    for (const value of ["", "/aws/x", "   ", "\t", " x "]) {
      await page.fill('#ec2-form [name="ssm_ami"]', value);
      required.push(await page.evaluate(() => document.getElementById("ec2-form").elements.ami.required));
    }
    assert.deepEqual(required, [true, false, true, true, false]);
  } finally {
    await close();
  }
});

test("an EC2 declaration needs an authority, and an instance profile for an association", async () => {
  const { page, close } = await openConsole(env.browser, env.url, { hash: "#ec2" });
  try {
    const before = await editorState(page);
    await fill(page, "ec2-form", defaultEc2);
    await page.click('#ec2-form button[type="submit"]');
    await page.waitForFunction(() => location.hash === "#aws");
    assert.equal(await text(page, "aws-status"), "Select an AWS authority context before preparing EC2.");
    assert.deepEqual(await editorState(page), before);

    await useAuthority(page, defaultAuthority);
    await page.click("#open-ec2");
    await page.waitForFunction(() => location.hash === "#ec2");
    await fill(page, "ec2-form", { ...defaultEc2, ssm_setup: true });
    await page.click('#ec2-form button[type="submit"]');
    await page.waitForFunction(() => location.hash === "#aws");
    assert.equal(await text(page, "aws-status"),
      "Select an IAM instance profile with SSM permissions before preparing an SSM association.");
    assert.deepEqual(await editorState(page), before);

    // Any change to the authority form drops the authority until it is used again.
    await fill(page, "aws-form", { instance_profile: "kestrune-ssm" });
    assert.equal(await text(page, "aws-status"), "Authority inputs changed. Use authority context again before preparing EC2.");
    await page.click("#open-ec2");
    await page.waitForFunction(() => location.hash === "#ec2");
    await page.click('#ec2-form button[type="submit"]');
    await page.waitForFunction(() => location.hash === "#aws");
    assert.equal(await text(page, "aws-status"), "Select an AWS authority context before preparing EC2.");
  } finally {
    await close();
  }
});

test("changing the authority after an EC2 proposal holds the download until the next hand-off", async () => {
  const workspace = [];
  const { page, close } = await openConsole(env.browser, env.url, {
    routes: { "/api/workspace/file": (route) => { workspace.push(route.request().url()); return route.continue(); } },
  });
  try {
    await useAuthority(page, defaultAuthority);
    await page.click("#open-ec2");
    await fill(page, "ec2-form", defaultEc2);
    assert.equal((await submit(page, "ec2-form")).download, true);
    const proposal = await editorState(page);

    await page.click('nav [data-view="aws"]');
    await page.locator('#aws-form [name="owner"]').press("End");
    await page.keyboard.type("s");
    assert.deepEqual(await editorState(page), {
      ...proposal, download: false,
      decision: "AWS authority changed. Regenerate the EC2 proposal with the new context before downloading.",
    });

    // A workspace source is a new hand-off and may be downloaded.
    await page.click('nav [data-view="workspace"]');
    await page.click("#browse-workspace");
    await page.locator("#workspace-files button", { hasText: "iac/nomad/web.hcl" }).click();
    await page.waitForFunction(() => declarationName === "web.hcl");
    assert.equal((await editorState(page)).download, true);

    // After any other proposal, changing the authority leaves the download alone.
    await page.click('nav [data-view="mistral"]');
    await fill(page, "mistral-form", { model: "mistralai/Mistral-7B-Instruct-v0.3", image: `registry.home/serving:0.6@sha256:${"a".repeat(64)}` });
    await submit(page, "mistral-form");
    await page.click('nav [data-view="aws"]');
    await page.fill('#aws-form [name="owner"]', "someone else");
    const seen = await editorState(page);
    assert.equal(seen.download, true);
    assert.equal(seen.decision, `mistral.nomad.json · ready for review. ${handOff.job}`);
    assert.equal(workspace.length, 1);
  } finally {
    await close();
  }
});

test("the model form writes a Nomad JSON job with the GPU count as text and as a number", async () => {
  const image = (name) => `${name}@sha256:${"a".repeat(64)}`;
  const cases = [
    {
      fields: { model: "mistralai/Mistral-7B-Instruct-v0.3", image: image("registry.home/serving:0.6"), gpus: "2" },
      file: "mistral.nomad.json", fixture: "mistral.nomad.json",
    },
    {
      fields: {
        name: "m-1", model: "org_x/m.v-1", image: image("registry.home/vllm:v0.6.1"), datacenter: "dc.east_1",
        driver: "docker", gpus: "64",
      },
      file: "m-1.nomad.json", fixture: "m-1.nomad.json",
    },
  ];
  const { page, problems, close } = await openConsole(env.browser, env.url, { hash: "#mistral" });
  try {
    await editorLoaded(page);
    for (const c of cases) {
      await page.click('nav [data-view="mistral"]');
      await page.evaluate(() => document.getElementById("mistral-form").reset());
      await fill(page, "mistral-form", c.fields);
      const seen = await submit(page, "mistral-form");
      assert.equal(seen.text, fixture(c.fixture), c.file);
      assert.deepEqual({ ...seen, text: undefined }, {
        name: c.file, text: undefined, language: "json", decision: `${c.file} · ready for review. ${handOff.job}`, download: true,
      });
      const job = Object.values(JSON.parse(seen.text).job)[0];
      assert.equal(job.group.serving.task.model.resources.device["nvidia/gpu"].count, Number(c.fields.gpus));
    }
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a proposal made before the editor library has loaded reaches the editor", async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const { page, problems, close } = await openConsole(env.browser, env.url, {
    hash: "#workloads",
    until: "domcontentloaded",
    routes: { "/vendor/monaco/vs/editor/editor.main.js": async (route) => { await held; await route.continue(); } },
  });
  try {
    await page.click('[data-page="workloads"] [data-create="client"]');
    await fill(page, "create-form", { name: "edge-1", target: "192.168.1.20", join: "10.0.0.5" });
    await page.click('#create-form button[type="submit"]');
    await page.waitForFunction(() => location.hash === "#workspace");
    assert.equal(await page.evaluate(() => typeof editor), "undefined");
    assert.equal(await page.evaluate(() => document.getElementById("fallback-editor").value), fixture("edge-1.consul.json"));
    // Typing into the text area in between is replaced by the proposal.
    await page.fill("#fallback-editor", "typed meanwhile");
    release();
    await editorLoaded(page);
    const seen = await editorState(page);
    assert.equal(seen.text, fixture("edge-1.consul.json"));
    assert.equal(seen.language, "json");
    assert.equal(await page.evaluate(() => document.getElementById("fallback-editor")), null);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("without the editor library proposals go into the text area", async () => {
  const { page, problems, close } = await openConsole(env.browser, env.url, {
    hash: "#workloads", routes: { "/vendor/monaco/vs/loader.js": fails },
  });
  try {
    await page.click('[data-page="workloads"] [data-create="server"]');
    await fill(page, "create-form", { name: "web", target: "10.0.0.5", join: "nomad-1.home.internal:4648" });
    await page.click('#create-form button[type="submit"]');
    await page.waitForFunction(() => location.hash === "#workspace");
    const seen = await editorState(page);
    assert.equal(seen.text, fixture("web.nomad.hcl"));
    assert.equal(seen.language, null);
    assert.equal(seen.name, "web.nomad.hcl");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
