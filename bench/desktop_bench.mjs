// The desktop program's start-up, rest and bridge, measured in the real thing under a private
// Xvfb: cold start to the main page's load, and CPU and memory at rest, each beside a bare
// WebKitGTK window loading a trivial page from a custom scheme (same run, runs interleaved, one
// program at a time), and bridge round trips as the page sees them. The native side of the same
// calls is in desktop_bench (C++).
import { execFileSync, spawn } from "node:child_process";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { launch, makeHome, programEnv, sleep, startXvfb, stop } from "../e2e/window/harness.mjs";

const build = process.env.KESTRUNE_BUILD ?? path.join(path.dirname(new URL(import.meta.url).pathname), "..", "build");
const probe = path.join(build, "bench", "startup_probe");
const runs = 8;

function startOnce(mode, env) {
  return new Promise((resolve, reject) => {
    const began = process.hrtime.bigint();
    const child = spawn(probe, [mode], { env, stdio: ["ignore", "pipe", "ignore"] });
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      if (chunk.includes("loaded")) resolve(Number(process.hrtime.bigint() - began) / 1e6);
    });
    child.on("exit", (code) => code !== 0 && reject(new Error(`${mode} probe ended with ${code}`)));
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;

// --- at rest ---------------------------------------------------------------------------------

const settle = 10_000;
const span = 10_000;
const restRuns = 2;
const ticksPerSecond = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));

const statFields = (pid) => {
  const text = readFileSync(`/proc/${pid}/stat`, "utf8");
  return text.slice(text.lastIndexOf(")") + 2).split(" ");
};

// The probe and every process below it: the web and network processes.
function processTree(root) {
  const children = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const parent = Number(statFields(name)[1]);
      children.set(parent, [...(children.get(parent) ?? []), Number(name)]);
    } catch {
      // gone meanwhile
    }
  }
  const tree = [root];
  for (let i = 0; i < tree.length; ++i) tree.push(...(children.get(tree[i]) ?? []));
  return tree;
}

// Threads that ended count too; a process that ended meanwhile counts nothing.
const cpuTicks = (pid) => {
  try {
    const f = statFields(pid);
    return Number(f[11]) + Number(f[12]);
  } catch {
    return 0;
  }
};

// PSS splits each shared page among every process that maps it, other programs on the machine
// included, so on a shared machine it moves with whatever else runs the same libraries. "Alone"
// counts each file page shared within the tree once (the most any one process has resident of
// that mapping): about what PSS reads with nothing else running.
function memory(pids) {
  let pss = 0;
  let own = 0;
  const shared = new Map();
  for (const pid of pids) {
    let mapping = null;
    let smaps = "";
    try {
      smaps = readFileSync(`/proc/${pid}/smaps`, "utf8");
    } catch {
      // ended meanwhile
    }
    for (const line of smaps.split("\n")) {
      const head = /^[0-9a-f]+-[0-9a-f]+ \S+ ([0-9a-f]+) (\S+) (\d+)/.exec(line);
      if (head) {
        mapping = head[3] === "0" ? null : `${head[2]}:${head[3]}:${head[1]}`;
        continue;
      }
      const field = /^(Pss|Private_Clean|Private_Dirty|Shared_Clean|Shared_Dirty):\s+(\d+) kB/.exec(line);
      if (!field) continue;
      const kb = Number(field[2]);
      if (field[1] === "Pss") pss += kb;
      else if (field[1].startsWith("Private") || mapping === null) own += kb;
      else {
        const key = `${mapping} ${pid}`;
        shared.set(key, (shared.get(key) ?? 0) + kb);
      }
    }
  }
  const once = new Map();
  for (const [key, kb] of shared) {
    const file = key.slice(0, key.lastIndexOf(" "));
    once.set(file, Math.max(once.get(file) ?? 0, kb));
  }
  for (const kb of once.values()) own += kb;
  return { pss: pss / 1024, alone: own / 1024 };
}

async function atRest(args, env) {
  const child = spawn(probe, [...args, "idle"], { env, stdio: ["ignore", "ignore", "ignore"] });
  try {
    await sleep(settle);
    const before = new Map(processTree(child.pid).map((pid) => [pid, cpuTicks(pid)]));
    const began = process.hrtime.bigint();
    await sleep(span);
    const seconds = Number(process.hrtime.bigint() - began) / 1e9;
    const pids = processTree(child.pid);
    const ticks = pids.reduce((sum, pid) => sum + cpuTicks(pid) - (before.get(pid) ?? 0), 0);
    return { cpu: (100 * ticks) / ticksPerSecond / seconds, ...memory(pids), pids };
  } finally {
    await stop(child);
  }
}

// The next program must not share library pages with this one's last web process.
const running = (pid) => {
  try {
    return statFields(pid)[0] !== "Z";
  } catch {
    return false;
  }
};
async function gone(pids) {
  for (let i = 0; i < 200 && pids.some(running); ++i) await sleep(50);
}

const restCases = [
  ["bare", "bare window", ["bare"]],
  ["software", "bare window, no composited layers", ["bare", "software"]],
  ["app", "Kestrune", ["app"]],
  ["noConsole", "Kestrune, console frame blank", ["app", "no-console"]],
  ["noEditor", "Kestrune, editor frame blank", ["app", "no-editor"]],
  ["noFrames", "Kestrune, both frames blank", ["app", "no-console", "no-editor"]],
];

async function measureRest(env) {
  const got = Object.fromEntries(restCases.map(([key]) => [key, []]));
  for (let run = 0; run < restRuns; ++run)
    for (const [key, , args] of restCases) {
      const one = await atRest(args, env);
      got[key].push(one);
      await gone(one.pids);
    }
  const rest = {};
  for (const [key] of restCases)
    rest[key] = Object.fromEntries(["cpu", "pss", "alone"].map((k) => [k, mean(got[key].map((x) => x[k]))]));
  return rest;
}

function reportRest(rest) {
  const mb = (x) => `${x.toFixed(0)} MB`;
  console.log(`at rest, ${settle / 1000} s after start-up, over ${span / 1000} s (program, web and network processes; mean of ${restRuns} runs):`);
  for (const [key, name] of restCases) {
    const r = rest[key];
    console.log(`  ${name.padEnd(36)} cpu ${r.cpu.toFixed(1)}% of a core, pss ${mb(r.pss)}, alone ${mb(r.alone)}`);
  }
  const { bare, software, app, noConsole, noEditor, noFrames } = rest;
  console.log(`idle cpu: Kestrune ${app.cpu.toFixed(1)}% of a core, bare window ${bare.cpu.toFixed(1)}% (goal <= 1%)`);
  console.log(
    `memory: Kestrune ${(app.alone / bare.alone).toFixed(2)}x the bare window alone, ` +
      `${(app.pss / bare.pss).toFixed(2)}x by pss as this machine shares libraries now (goal <= 1.5); ` +
      `${(app.alone / software.alone).toFixed(2)}x the bare window without composited layers, alone`,
  );
  const share = (name, whole, less) =>
    `${name} cpu ${(whole.cpu - less.cpu).toFixed(1)}%, pss ${mb(whole.pss - less.pss)}, alone ${mb(whole.alone - less.alone)}`;
  console.log(
    `frame shares (Kestrune less the run with that frame blank): ${share("console frame", app, noConsole)}; ` +
      `${share("editor frame", app, noEditor)}; ${share("both frames", app, noFrames)}; ` +
      `${share("desktop page", noFrames, software)} (both frames blank less the bare window without composited layers)`,
  );
}

const home = makeHome();
const xvfb = await startXvfb();
try {
  const env = programEnv(xvfb.display, home.home);
  const times = { bare: [], app: [] };
  await startOnce("app", env); // the first start also creates the data directory
  for (let i = 0; i < runs; ++i) for (const mode of ["bare", "app"]) times[mode].push(await startOnce(mode, env));
  const bare = median(times.bare);
  const app = median(times.app);
  console.log(`start-up to load: bare window ${bare.toFixed(1)} ms, Kestrune ${app.toFixed(1)} ms, ratio ${(app / bare).toFixed(2)} (goal <= 1.5)`);
  reportRest(await measureRest(env));
} finally {
  await stop(xvfb.child);
  await home.remove();
}

const app = await launch();
try {
  const file = path.join(app.home.home, "big.txt");
  writeFileSync(file, "");
  const page = await app.browser.executeAsync(async (file, done) => {
    const invoke = window.__KESTRUNE__.core.invoke;
    const time = async (n, fn) => {
      await fn();
      const began = performance.now();
      for (let i = 0; i < n; ++i) await fn();
      return (performance.now() - began) / n;
    };
    const text = "a".repeat(1 << 20);
    done({
      empty: await time(200, () => invoke("workspace_home", {})),
      large: await time(10, () => invoke("write_workspace_file", { path: file, text })),
    });
  }, file);
  console.log(`bridge round trip (page time): workspace_home ${page.empty.toFixed(3)} ms, 1 MiB argument ${page.large.toFixed(2)} ms`);
} finally {
  await app.close();
}
