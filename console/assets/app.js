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

// Rows are built once per snapshot resource and reused while filtering.
const tableRows = new WeakMap();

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
  const shown = snapshot.resources.filter((resource) =>
    `${text(resource.label)} ${text(resource.kind)}`.toLowerCase().includes(needle));

  const rows = document.createDocumentFragment();
  for (const resource of shown) rows.appendChild(rowFor(resource));
  $("resources").replaceChildren(rows);
  $("count").textContent = `${shown.length} resources`;

  if (graph) {
    // Only nodes whose visibility changes are touched: restyling every node on each keystroke
    // costs far more than the filtering itself on a large fleet.
    const visible = filter ? new Set(shown.map((resource) => text(resource.id))) : null;
    const hide = [];
    const show = [];
    graph.nodes().forEach((node) => {
      const hidden = visible !== null && !visible.has(node.id());
      if (hidden !== (node.scratch("filtered") === true)) {
        node.scratch("filtered", hidden);
        (hidden ? hide : show).push(node);
      }
    });
    graph.batch(() => {
      graph.collection(show).show();
      graph.collection(hide).hide();
    });
  }
}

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
  return cytoscape({
    container: $("graph"),
    elements,
    style: graphStyle,
    layout: { name: "breadthfirst", directed: true, padding: 35, spacingFactor: 1.1, nodeDimensionsIncludeLabels: true },
    wheelSensitivity: 0.2,
  });
}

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

$("refresh").onclick = refresh;
$("filter").oninput = () => {
  if (snapshot) render($("filter").value);
};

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

$("kube-form").onsubmit = inspectCluster;
