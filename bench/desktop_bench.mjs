// The desktop program's start-up and bridge, measured in the real thing under a private Xvfb:
// cold start to the main page's load beside a bare WebKitGTK window loading a trivial page from a
// custom scheme (same run, runs interleaved), and bridge round trips as the page sees them. The
// native side of the same calls is in desktop_bench (C++).
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { launch, makeHome, programEnv, startXvfb, stop } from "../e2e/window/harness.mjs";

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
