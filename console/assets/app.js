"use strict";

// Top-level names are shared with the rest of this script and with the script the desktop
// appends to it, which reads `$`, `declarationName`, `editor` and `formValues`.
let snapshot;
let graph;
let editor;
let declarationName = "proposal.txt";
let pendingDeclaration = null;
let authority = null;
let creation;
let awsProposal = false;

const $ = (id) => document.getElementById(id);

function formValues(form) {
  const values = {};
  for (const [name, value] of new FormData(form)) values[name] = String(value);
  return values;
}

const pretty = (value) => JSON.stringify(value, null, 2);
const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const text = (value) => (value === undefined || value === null ? "" : String(value));

const runtimePanes = [
  ["systemctl", ["systemd-unit", "podman-pod", "container"]],
  ["nomad", ["nomad-node", "nomad-job", "nomad-allocation"]],
  ["consul", ["consul-service", "fabio-route"]],
];

const graphStyle = [
  {
    selector: "node",
    style: {
      label: "data(label)",
      "font-size": 10,
      "text-wrap": "wrap",
      "text-max-width": 80,
      color: "#526982",
      "background-color": "#64b6ab",
      "border-color": "#fff",
      "border-width": 3,
      "text-valign": "bottom",
      "text-margin-y": 8,
      width: 30,
      height: 30,
    },
  },
  { selector: 'node[kind = "volume"]', style: { "background-color": "#b29ad0", shape: "round-rectangle", width: 22, height: 22 } },
  { selector: 'node[kind = "nomad-node"]', style: { "background-color": "#5386e7", width: 44, height: 44 } },
  { selector: 'node[kind = "podman-pod"]', style: { "background-color": "#328f85", width: 42, height: 42 } },
  {
    selector: "edge",
    style: {
      width: 1,
      "line-color": "#d3dce9",
      "curve-style": "bezier",
      "target-arrow-shape": "triangle",
      "target-arrow-color": "#d3dce9",
      "arrow-scale": 0.5,
    },
  },
  { selector: ":selected", style: { "border-color": "#316fe5", "border-width": 3 } },
];

// A peer can send JSON of any shape; only a snapshot whose lists are lists replaces the last one.
function isSnapshot(value) {
  return isObject(value) && Array.isArray(value.resources) && Array.isArray(value.edges) &&
    Array.isArray(value.diagnostics) && value.resources.every(isObject) && value.edges.every(isObject);
}

function select(resource) {
  $("detail-name").textContent = text(resource.label);
  const data = isObject(resource.data) ? resource.data : {};
  $("details").textContent = pretty({ kind: resource.kind, status: resource.status, ...data });
  if (graph) {
    graph.elements().unselect();
    graph.getElementById(text(resource.id)).select();
  }
}

// Rows are built once per snapshot resource. The table holds a row for every resource of the
// snapshot, in snapshot order, and filtering only hides and shows rows, touching those whose
// state changes.
const tableRows = new WeakMap();
let tableResources; // the resource list whose rows the table holds

function rowFor(resource) {
  let row = tableRows.get(resource);
  if (row) return row;
  row = document.createElement("tr");
  for (const value of [resource.label, resource.kind, resource.status]) {
    row.appendChild(document.createElement("td")).textContent = text(value);
  }
  const inspect = row.appendChild(document.createElement("td")).appendChild(document.createElement("button"));
  inspect.type = "button";
  inspect.textContent = "Inspect";
  inspect.setAttribute("aria-label", `Inspect ${text(resource.label)}`);
  inspect.onclick = () => {
    navigate("topology");
    select(resource);
  };
  tableRows.set(resource, row);
  return row;
}

function render(filter = "") {
  const needle = filter.toLowerCase();
  const resources = snapshot.resources;
  if (tableResources !== resources) {
    const rows = document.createDocumentFragment();
    for (const resource of resources) rows.appendChild(rowFor(resource));
    $("resources").replaceChildren(rows);
    tableResources = resources;
  }
  const shown = [];
  for (const resource of resources) {
    const matches = `${text(resource.label)} ${text(resource.kind)}`.toLowerCase().includes(needle);
    const row = rowFor(resource);
    if (row.hidden === matches) row.hidden = !matches;
    if (matches) shown.push(resource);
  }
  $("count").textContent = `${shown.length} resources`;

  if (graph) {
    // Only nodes whose visibility changes are touched: restyling every node on each keystroke
    // costs far more than the filtering itself on a large fleet. Which nodes the filter hides is
    // kept here, not in the nodes' scratch data, whose every write restyles the node.
    const visible = filter ? new Set(shown.map((resource) => text(resource.id))) : null;
    let filtered = filteredNodes.get(graph);
    if (!filtered) filteredNodes.set(graph, filtered = new Set());
    const hide = [];
    const show = [];
    graph.nodes().forEach((node) => {
      const hidden = visible !== null && !visible.has(node.id());
      if (hidden === filtered.has(node)) return;
      if (hidden) {
        filtered.add(node);
        hide.push(node);
      } else {
        filtered.delete(node);
        show.push(node);
      }
    });
    graph.batch(() => {
      graph.collection(show).show();
      graph.collection(hide).hide();
    });
  }
}

// A graph's nodes that the filter hides.
const filteredNodes = new WeakMap();

function scopeOf(resource, mode) {
  const data = isObject(resource.data) ? resource.data : {};
  if (data.namespace) return `${data.region || "global"} / ${data.namespace}`;
  return data.scope || data.owner || mode;
}

function runtimeTable(pane, resources, mode) {
  const table = document.createElement("table");
  const head = table.createTHead().insertRow();
  for (const title of ["Resource", "Kind", "Status", "Scope / owner"]) {
    head.appendChild(document.createElement("th")).textContent = title;
  }
  const body = table.createTBody();
  for (const resource of resources) {
    const row = body.insertRow();
    for (const value of [resource.label, resource.kind, resource.status, scopeOf(resource, mode)]) {
      row.insertCell().textContent = text(value);
    }
  }
  if (resources.length === 0) {
    const cell = body.insertRow().insertCell();
    cell.colSpan = 4;
    cell.textContent = mode === "fixture"
      ? "No sample resources in this pane."
      : "No resources returned. Check observation diagnostics below.";
  }
  $(`${pane}-inventory`).replaceChildren(table);
}

function buildGraph(resources, edges) {
  const ids = new Set();
  const elements = [];
  for (const resource of resources) {
    const id = text(resource.id);
    // The graph library refuses a second element with the same id; the table still lists both.
    if (ids.has(id)) continue;
    ids.add(id);
    elements.push({ group: "nodes", data: { id, label: text(resource.label), kind: text(resource.kind) } });
  }
  let kept = 0;
  for (const edge of edges) {
    const source = text(edge.source);
    const target = text(edge.target);
    if (!ids.has(source) || !ids.has(target)) continue;
    elements.push({ group: "edges", data: { id: `edge-${kept++}`, source, target, kind: text(edge.kind) } });
  }
  const container = $("graph");
  graphUnsized = container.clientWidth === 0 || container.clientHeight === 0;
  return graphFrames.build(() => cytoscape({
    container,
    elements,
    style: graphStyle,
    layout: graphLayout,
    wheelSensitivity: 0.2,
  }));
}

// The graph library's renderer asks for an animation frame on every frame, for ever, only to see
// whether anything needs drawing, which keeps a core busy while the page is at rest. The page
// owns the frames that the library sees. After a frame that drew, the render loop gets one more,
// in which the library settles what the drawing left (rendered styles, texture and layer work);
// after that it gets frames only while a redraw is asked for or textures or layers are queued to
// draw. It gets one again at the next request to draw, which every input, resize, style or data
// change makes, and when a layer is queued. Every other caller gets its frames unchanged. The
// page runs no graph animations; one started while the renderer rests would wait for the next
// request to draw.
const graphFrames = (() => {
  const nativeFrame = window.requestAnimationFrame.bind(window);
  const loops = new WeakMap(); // a render loop's callback, to its renderer and draws counted
  const resting = new WeakMap(); // a renderer, to its loop callback while it waits for work
  let building = null; // the callbacks asked for while a graph is being built

  const queued = (renderer) => {
    const { eleTxrCache, lblTxrCache, slbTxrCache, tlbTxrCache, lyrTxrCache } = renderer.data;
    return [eleTxrCache, lblTxrCache, slbTxrCache, tlbTxrCache].some((cache) => cache.getElementQueue().size() > 0) ||
      lyrTxrCache.layersQueue.size() > 0;
  };

  const wake = (renderer) => {
    const callback = resting.get(renderer);
    if (callback === undefined) return;
    resting.delete(renderer);
    nativeFrame(callback);
  };

  const after = (object, name, then) => {
    const original = object[name];
    object[name] = function (...args) {
      const result = original.apply(this, args);
      then();
      return result;
    };
  };

  window.requestAnimationFrame = function requestAnimationFrame(callback) {
    const loop = loops.get(callback);
    if (loop === undefined) {
      building?.push(callback);
      return nativeFrame(callback);
    }
    const { renderer } = loop;
    if (renderer.destroyed) return 0;
    const drew = renderer.redrawCount !== loop.draws;
    loop.draws = renderer.redrawCount;
    if (!drew && !renderer.requestedFrame && !queued(renderer)) {
      resting.set(renderer, callback);
      return 0;
    }
    return nativeFrame(callback);
  };

  return {
    // Builds a graph, recognising its render loop as the one frame the library asks for while it
    // is built; anything else leaves the library's frames as they are.
    build(create) {
      building = [];
      let cy;
      try {
        cy = create();
      } finally {
        const asked = building;
        building = null;
        const renderer = cy?.renderer();
        if (asked.length === 1 && renderer) {
          loops.set(asked[0], { renderer, draws: renderer.redrawCount });
          after(renderer, "redraw", () => wake(renderer));
          after(renderer.data.lyrTxrCache, "queueLayer", () => wake(renderer));
        }
      }
      return cy;
    },
  };
})();

const graphLayout = { name: "breadthfirst", directed: true, padding: 35, spacingFactor: 1.1, nodeDimensionsIncludeLabels: true };
// A graph built while its view or its frame is hidden was laid out in no space at all: lay it out
// again once its box has a size.
let graphUnsized = false;
new ResizeObserver(() => {
  const box = $("graph");
  if (!graph || !graphUnsized || box.clientWidth === 0 || box.clientHeight === 0) return;
  graphUnsized = false;
  graph.resize();
  graph.layout(graphLayout).run();
}).observe($("graph"));

async function refresh() {
  const button = $("refresh");
  button.disabled = true;
  try {
    const [snapshotAnswer, statusAnswer] = await Promise.all([fetch("/api/snapshot"), fetch("/api/status")]);
    if (!snapshotAnswer.ok || !statusAnswer.ok) throw new Error("Inventory unavailable");
    const next = await snapshotAnswer.json();
    if (!isSnapshot(next)) throw new Error("Inventory unavailable");
    snapshot = next;
    const status = await statusAnswer.json();
    if (!isObject(status)) throw new Error("Inventory unavailable");

    const operations = await fetch("/api/operations");
    const receipts = operations.ok ? await operations.json() : { error: "Receipts unavailable" };
    $("operation-receipts").textContent = pretty(receipts);
    const submissions = isObject(receipts) && Array.isArray(receipts.receipts)
      ? receipts.receipts.filter((receipt) => isObject(receipt) && receipt.operation === "nomad-submit")
      : [];
    $("nomad-receipts").textContent = pretty({ ...(isObject(receipts) ? receipts : {}), receipts: submissions });

    const cache = await fetch("/api/cache");
    $("nomad-cache").textContent = cache.ok ? pretty(await cache.json()) : "Cache unavailable";

    const mode = text(snapshot.mode);
    $("mode").textContent = `${mode.toUpperCase()} · ${text(status.workspace_id).slice(0, 18)}`;
    $("notice").textContent = [
      mode === "fixture"
        ? "Fixture preview. Counts and placement are simulated; pod/container definitions come from Marrowgleam sources."
        : "Live scheduler reads. Source declarations do not prove Podman health.",
      ...snapshot.diagnostics.map(text),
    ].join(" ");

    const countOf = (kind) => snapshot.resources.filter((resource) => resource.kind === kind).length;
    $("nodes").textContent = countOf("nomad-node");
    $("workload-count").textContent = countOf("container");
    $("services").textContent = countOf("consul-service");

    if (graph) graph.destroy();
    graph = undefined;
    if (typeof cytoscape === "function") {
      const drawn = snapshot;
      graph = buildGraph(drawn.resources, drawn.edges);
      graph.on("tap", "node", (event) => {
        const resource = drawn.resources.find((candidate) => text(candidate.id) === event.target.id());
        if (resource) select(resource);
      });
    }

    render($("filter").value);

    for (const [pane, kinds] of runtimePanes) {
      const resources = snapshot.resources.filter((resource) => kinds.includes(resource.kind));
      runtimeTable(pane, resources, snapshot.mode);
      $(`${pane}-observations`).textContent =
        pretty({ mode: snapshot.mode, resources, diagnostics: snapshot.diagnostics });
    }

    if (snapshot.resources.length > 0) select(snapshot.resources[0]);
  } catch (error) {
    $("notice").textContent = `Disconnected: ${error.message}. Last snapshot is retained; refresh to retry.`;
    $("mode").textContent = "DISCONNECTED";
  } finally {
    button.disabled = false;
  }
}

function showPage() {
  const view = location.hash.slice(1) || "topology";
  if (!Object.hasOwn(pages, view)) {
    navigate("topology");
    return;
  }
  for (const section of document.querySelectorAll("[data-page]")) {
    section.hidden = section.dataset.page !== view;
  }
  for (const button of document.querySelectorAll("nav [data-view]")) {
    const current = button.dataset.view === view;
    button.classList.toggle("active", current);
    if (current) button.setAttribute("aria-current", "page");
    else button.removeAttribute("aria-current");
  }
  const [title, description] = pages[view];
  $("page-title").textContent = title;
  $("page-description").textContent = description;
  window.scrollTo(0, 0);
  requestAnimationFrame(() => {
    if (graph && view === "topology") {
      graph.resize();
      graph.fit(undefined, 35);
    }
    if (editor) editor.layout();
  });
}

function navigate(view) {
  if (location.hash.slice(1) === view) showPage();
  else location.hash = view;
}

function renderKubeTopology(result) {
  const groups = new Map();
  for (const pod of result.pods) {
    if (!isObject(pod) || !isObject(pod.job)) continue;
    const uid = text(pod.job.uid);
    const key = uid ? `uid:${uid}` : `name:${text(pod.job.name)}`;
    if (!groups.has(key)) groups.set(key, { title: text(pod.job.name), pods: [] });
    groups.get(key).pods.push(pod);
  }

  const scope = `${text(result.context)} / ${text(result.namespace)}`;
  $("kube-topology-scope").textContent = result.truncated === true ? `${scope} · Partial pod inventory` : scope;

  const clusters = $("kube-job-clusters");
  clusters.replaceChildren();
  if (groups.size === 0) {
    clusters.appendChild(document.createElement("p")).textContent = "No Job-owned pods in the returned inventory.";
  }
  for (const group of groups.values()) {
    const card = clusters.appendChild(document.createElement("article"));
    card.className = "kube-job-cluster";
    card.appendChild(document.createElement("h4")).textContent = group.title;
    card.appendChild(document.createElement("small")).textContent = "Ephemeral cluster · Kubernetes Job";
    const list = card.appendChild(document.createElement("ul"));
    for (const pod of group.pods) {
      const item = list.appendChild(document.createElement("li"));
      item.appendChild(document.createElement("strong")).textContent = text(pod.name);
      const where = [text(pod.phase) || "Unknown"];
      if (text(pod.node)) where.push(text(pod.node));
      item.appendChild(document.createElement("span")).textContent = where.join(" · ");
    }
  }
  $("kube-topology").hidden = false;
}

async function inspectCluster(event) {
  event.preventDefault();
  const form = $("kube-form");
  const button = form.querySelector("button");
  if (button.disabled) return;
  button.disabled = true;
  $("kube-topology").hidden = true;
  $("kube-result").textContent = "Reading selected cluster…";
  try {
    const answer = await fetch(`/api/kubernetes?${new URLSearchParams(formValues(form))}`);
    const body = await answer.json();
    const error = isObject(body) ? body.error : undefined;
    if (!answer.ok || error) throw new Error(text(error) || `HTTP ${answer.status}`);
    renderKubeTopology(body);
    $("kube-result").textContent = pretty(body);
  } catch (error) {
    $("kube-topology").hidden = true;
    $("kube-result").textContent = `Cluster unavailable: ${error.message}`;
  } finally {
    button.disabled = false;
  }
}

// Proposals are built here and never sent anywhere: the operator downloads or saves them.

// A JSON string literal is a valid HCL string once the template openers are escaped, so HCL
// sees neither an interpolation nor a directive in user text, and once backspace and form feed
// are written as \u escapes: HCL has no "\b" or "\f". The escapes are matched pair by pair, so
// an escaped backslash before a "b" stays as it is. (The replacements are functions because "$$"
// in a replacement string means a single "$".)
function quote(value) {
  return JSON.stringify(String(value))
    .replace(/\\./g, (escape) => ({ "\\b": "\\u0008", "\\f": "\\u000c" })[escape] ?? escape)
    .replaceAll("${", () => "$${").replaceAll("%{", () => "%%{");
}

const lines = (rows) => rows.map((row) => `${row}\n`).join("");
const jsonFile = (value) => `${JSON.stringify(value, null, 2)}\n`;
const given = (value) => value !== undefined && value !== "";
const blank = (value) => !/\S/.test(text(value));

function editorLanguage(name) {
  if (name.endsWith(".json")) return "json";
  if (name.endsWith(".yml") || name.endsWith(".yaml")) return "yaml";
  if (name.endsWith(".md")) return "markdown";
  return "plaintext";
}

function handOffText(name) {
  if (name.endsWith(".tf")) {
    return "Download and review in your enrolled IaC workspace, then validate and review a saved Kestrune plan before applying.";
  }
  if (name.endsWith(".nomad.json")) return "Download and review with nomad job validate and nomad job plan before submitting.";
  if (name.endsWith(".nomad.hcl") || name.endsWith(".consul.json")) {
    return "Download and review agent configuration, TLS/ACL settings and join targets before enrollment.";
  }
  if (name.endsWith(".yml") || name.endsWith(".yaml")) {
    return "Download and review inventory and roles with Ansible syntax/check mode before execution.";
  }
  return "Source loaded into the local editor. Download edits to save a copy.";
}

function nomadServer(fields) {
  return lines([
    "# Nomad server agent configuration; install Nomad before starting.",
    "# Join an existing quorum using retry_join before enabling scheduling.",
    `name = ${quote(fields.name)}`,
    'data_dir = "/opt/nomad/data"',
    `datacenter = ${quote(fields.scope)}`,
    `bind_addr = ${quote(fields.target)}`,
    "server {",
    "  enabled = true",
    "  bootstrap_expect = 3",
    "  server_join {",
    `    retry_join = [${quote(fields.join)}]`,
    "  }",
    "}",
    "client { enabled = false }",
  ]);
}

function consulClient(fields) {
  return jsonFile({
    node_name: fields.name,
    data_dir: "/opt/consul/data",
    datacenter: fields.scope,
    bind_addr: fields.target,
    server: false,
    retry_join: [fields.join],
    leave_on_terminate: true,
  });
}

function playbook(kind, fields) {
  return jsonFile([{
    name: `${kind}: ${fields.name}`,
    hosts: fields.target,
    become: true,
    gather_facts: true,
    roles: [fields.scope],
    tags: [kind],
  }]);
}

function terraformEc2(fields, context) {
  const role = given(context.role);
  const external = role && given(context.external);
  const ssmAmi = !blank(fields.ssm_ami);
  const setup = fields.ssm_setup !== undefined;
  const rows = [
    "# Kestrune proposal: review before validate / plan / apply.",
    "terraform {",
    "  required_providers {",
    '    aws = { source = "hashicorp/aws" }',
    "  }",
    "}",
  ];
  if (external) {
    rows.push(`variable "${context.external}" {`, "  type = string", "  sensitive = true", "}",
      `# Supply TF_VAR_${context.external} from your credential environment.`);
  }
  rows.push('provider "aws" {', `  profile = ${quote(context.profile)}`, `  region = ${quote(context.region)}`,
    `  allowed_account_ids = [${quote(context.account)}]`);
  if (role) {
    rows.push("  assume_role {", `    role_arn = ${quote(context.role)}`);
    if (external) rows.push(`    external_id = var.${context.external}`);
    rows.push("  }");
  }
  rows.push("  default_tags {", `    tags = { Owner = ${quote(context.owner)}, ManagedBy = "kestrune" }`, "  }", "}",
    'data "aws_caller_identity" "current" {}');
  if (ssmAmi) {
    rows.push('data "aws_ssm_parameter" "ami" {', `  name = ${quote(fields.ssm_ami)}`, "  with_decryption = false", "}");
  }
  rows.push(`resource "aws_instance" "${fields.name}" {`,
    `  ami = ${ssmAmi ? "data.aws_ssm_parameter.ami.value" : quote(fields.ami)}`,
    `  instance_type = ${quote(fields.instance_type)}`,
    `  subnet_id = ${quote(fields.subnet)}`,
    `  vpc_security_group_ids = [${quote(fields.security_group)}]`);
  if (given(context.instance_profile)) rows.push(`  iam_instance_profile = ${quote(context.instance_profile)}`);
  rows.push(`  tags = { Name = ${quote(fields.name)} }`, "}");
  if (setup) {
    rows.push('resource "aws_ssm_association" "setup" {', `  name = ${quote(context.ssm_document)}`, "  targets {",
      '    key = "InstanceIds"', `    values = [aws_instance.${fields.name}.id]`, "  }", "}");
  }
  // A line break would end the comment and let the rest of the text be read as HCL.
  rows.push(`# SSM document: ${text(context.ssm_document).replace(/[\r\n]/g, " ")}; ` +
    "requires agent, instance profile and connectivity.");
  return lines(rows);
}

function modelJob(fields) {
  const gpus = Number(fields.gpus);
  return jsonFile({
    job: {
      [fields.name]: {
        datacenters: [fields.datacenter],
        type: "service",
        group: {
          serving: {
            network: { port: { http: { to: 8000 } } },
            task: {
              model: {
                driver: fields.driver,
                config: {
                  image: fields.image,
                  args: ["--model", fields.model, "--tensor-parallel-size", String(gpus), "--host", "0.0.0.0", "--port", "8000"],
                  ports: ["http"],
                },
                resources: { cpu: 2000, memory: 8192, device: { "nvidia/gpu": { count: gpus } } },
                service: { name: fields.name, port: "http", provider: "consul" },
              },
            },
          },
        },
      },
    },
  });
}

function propose(name, source) {
  awsProposal = false;
  $("download-editor").disabled = false;
  declarationName = name;
  pendingDeclaration = source;
  if (editor) {
    editor.setValue(source);
    monaco.editor.setModelLanguage(editor.getModel(), editorLanguage(name));
  } else {
    $("fallback-editor").value = source;
  }
  navigate("workspace");
  $("decision").textContent = `${name} · ready for review. ${handOffText(name)}`;
}

function editorText() {
  return editor ? editor.getValue() : $("fallback-editor").value;
}

function downloadEditor() {
  if ($("download-editor").disabled) return;
  const url = URL.createObjectURL(new Blob([editorText()], { type: "text/plain" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = declarationName;
  link.hidden = true;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// The loader script is absent when the library folder is missing; the text area then stays the
// editor, and so it does when the library fails to load.
function loadEditor() {
  if (typeof require !== "function" || typeof require.config !== "function") return;
  require.config({ paths: { vs: new URL("/vendor/monaco/vs", location.href).href } });
  require(["vs/editor/editor.main"], () => {
    const container = $("editor");
    const initial = pendingDeclaration ?? $("fallback-editor").value;
    container.replaceChildren();
    editor = monaco.editor.create(container, {
      value: initial,
      language: pendingDeclaration === null ? "yaml" : editorLanguage(declarationName),
      theme: "vs",
      minimap: { enabled: false },
      automaticLayout: true,
      fontSize: 12,
      lineNumbers: "on",
      scrollBeyondLastLine: false,
    });
  }, () => {});
}

async function routeIntent(event) {
  event.preventDefault();
  try {
    const answer = await fetch("/api/intent", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ text: $("intent").value, action: "" }),
    });
    if (!answer.ok) throw new Error(`HTTP ${answer.status}`);
    const decision = await answer.json();
    if (!isObject(decision) || typeof decision.route !== "string" || typeof decision.reason !== "string") {
      throw new Error("the answer holds no route and reason");
    }
    $("decision").textContent = `${decision.route.toUpperCase()} → ${decision.reason}. Execution: proposal only.`;
  } catch (error) {
    $("decision").textContent = `Routing unavailable: ${error.message}`;
  }
}

function openCreation(kind) {
  creation = kind;
  const form = $("create-form");
  const agent = kind === "server" || kind === "client";
  $("create-title").textContent = `Add ${kind}`;
  form.reset();
  $("join-field").hidden = !agent;
  form.elements.join.required = agent;
  form.elements.scope.value = agent ? "home" : "";
  $("create-dialog").showModal();
}

function prepareCreation(event) {
  event.preventDefault();
  const kind = creation;
  const fields = formValues($("create-form"));
  let name;
  let source;
  if (kind === "server") {
    [name, source] = [`${fields.name}.nomad.hcl`, nomadServer(fields)];
  } else if (kind === "client") {
    [name, source] = [`${fields.name}.consul.json`, consulClient(fields)];
  } else if (kind === "setup" || kind === "enforcement") {
    [name, source] = [`${fields.name}.${kind}.yml`, playbook(kind, fields)];
  } else {
    return;
  }
  $("create-dialog").close();
  propose(name, source);
}

function useAuthority(event) {
  event.preventDefault();
  authority = formValues($("aws-form"));
  let status = `Selected profile ${authority.profile}, account ${authority.account}, region ${authority.region}`;
  if (given(authority.role)) status += `, role ${authority.role}`;
  $("aws-status").textContent = `${status}. Used by subsequent EC2 declarations; STS verification occurs at plan time.`;
}

function authorityChanged() {
  authority = null;
  if (awsProposal) {
    $("download-editor").disabled = true;
    $("decision").textContent =
      "AWS authority changed. Regenerate the EC2 proposal with the new context before downloading.";
  }
  $("aws-status").textContent = "Authority inputs changed. Use authority context again before preparing EC2.";
}

function prepareEc2(event) {
  event.preventDefault();
  const fields = formValues($("ec2-form"));
  if (!authority) {
    navigate("aws");
    $("aws-status").textContent = "Select an AWS authority context before preparing EC2.";
    return;
  }
  if (fields.ssm_setup !== undefined && !given(authority.instance_profile)) {
    navigate("aws");
    $("aws-status").textContent = "Select an IAM instance profile with SSM permissions before preparing an SSM association.";
    return;
  }
  propose(`${fields.name}.tf`, terraformEc2(fields, authority));
  awsProposal = true;
}

// Only the latest source asked for is handed off, whatever order the answers arrive in.
let sourceRequest = 0;

async function openSource(path) {
  const request = ++sourceRequest;
  try {
    const answer = await fetch(`/api/workspace/file?${new URLSearchParams({ path })}`);
    if (!answer.ok) throw new Error(`HTTP ${answer.status}`);
    const source = await answer.text();
    if (request === sourceRequest) propose(path.split("/").pop(), source);
  } catch (error) {
    if (request === sourceRequest) $("decision").textContent = `Source unavailable: ${error.message}`;
  }
}

async function browseWorkspace() {
  try {
    const answer = await fetch("/api/workspace");
    if (!answer.ok) throw new Error(`HTTP ${answer.status}`);
    const paths = await answer.json();
    if (!Array.isArray(paths) || !paths.every((path) => typeof path === "string")) {
      throw new Error("the listing is not a list of paths");
    }
    $("workspace-files").replaceChildren(...paths.map((path) => {
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = path;
      button.onclick = () => openSource(path);
      return button;
    }));
  } catch (error) {
    $("decision").textContent = `Workspace unavailable: ${error.message}`;
  }
}

function openWorkspaceIde(event) {
  event.preventDefault();
  const status = $("workspace-gate-status");
  try {
    const url = new URL(formValues($("workspace-gate")).url);
    if ((url.protocol !== "http:" && url.protocol !== "https:") || url.username !== "" || url.password !== "") {
      throw new Error("Use the HTTP or HTTPS capability URL printed by your workspace IDE.");
    }
    window.open(url.href, "_blank", "noopener,noreferrer");
    status.textContent =
      "Workspace IDE opened in a separate tab. If blocked by your browser, allow this user-initiated popup and try again.";
  } catch (error) {
    status.textContent = error.message;
  }
}

$("refresh").onclick = refresh;
$("filter").oninput = () => {
  if (snapshot) render($("filter").value);
};
$("intent-form").onsubmit = routeIntent;
loadEditor();

refresh();

const pages = Object.freeze({
  systemctl: ["Systemctl / Podman", "Scoped host observations and Quadlet operation receipts."],
  nomad: ["Nomad", "Blocking-query cache, scoped jobs and index-enforced submission."],
  consul: ["Consul / Fabio", "Service discovery and route observations."],
  topology: ["Fleet topology", "Placement, ownership and a gate into your workspace."],
  workloads: ["Nodes & workloads", "Add Nomad servers and Consul clients to your desired fleet."],
  tasks: ["Ansible tasks", "Setup and enforcement for explicit targets."],
  aws: ["AWS", "Ownership and authority for Kestrune provisioning."],
  ec2: ["EC2", "providers/aws/ec2"],
  mistral: ["Mistral", "Language model serving workloads."],
  kubernetes: ["Kubernetes", "Inspect an explicitly selected kubeconfig context."],
  workspace: ["Workspace", "Review declarations and browse repository sources."],
});

window.addEventListener("hashchange", showPage);
for (const button of document.querySelectorAll("nav [data-view]")) {
  button.onclick = () => navigate(button.dataset.view);
}
showPage();

for (const button of document.querySelectorAll("[data-create]")) {
  button.onclick = () => openCreation(button.dataset.create);
}
$("cancel-create").onclick = () => $("create-dialog").close();
$("create-form").onsubmit = prepareCreation;
$("aws-form").onsubmit = useAuthority;
$("aws-form").oninput = authorityChanged;
$("open-ec2").onclick = () => navigate("ec2");
$("ec2-form").elements.ssm_ami.oninput = () => {
  const form = $("ec2-form");
  form.elements.ami.required = blank(form.elements.ssm_ami.value);
};
$("ec2-form").onsubmit = prepareEc2;
$("mistral-form").onsubmit = (event) => {
  event.preventDefault();
  const fields = formValues($("mistral-form"));
  propose(`${fields.name}.nomad.json`, modelJob(fields));
};
$("download-editor").onclick = downloadEditor;
$("browse-workspace").onclick = browseWorkspace;
$("workspace-gate").onsubmit = openWorkspaceIde;
$("kube-form").onsubmit = inspectCluster;
