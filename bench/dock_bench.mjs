// Desktop page in chromium with a recording bridge: a local terminal whose shell prints 50 MB,
// each read answered with the most one native read carries (64 KiB), drawn by the emulator; and
// opening and saving a 1 MiB file through the editor bridge. The read cadence (one read 35 ms
// after each drawn answer) bounds what the page can take in; the terminal figure is given
// beside that bound. Compare figures run to run as ratios.
import { launchBrowser } from "../e2e/pages/harness.mjs";
import { Bridge, openDesktop, panelHttp } from "../e2e/pages/desktop-harness.mjs";

const megabytes = Number(process.env.KESTRUNE_BENCH_MB ?? 50);
const total = megabytes * 1e6;
const readBytes = 65536;
const pauseMs = 35;

// Lines of printable text, as a busy build log would give.
function output() {
  const line = Buffer.from("build step 0000: compiling console/src/inventory/inventory.cpp ... ok\r\n");
  const chunk = Buffer.alloc(readBytes);
  for (let at = 0; at < readBytes; at += line.length) line.copy(chunk, at);
  return [...chunk];
}

// The reads are answered inside the page: the test channel to node costs far more per read than
// the shell's own. Each answer is parsed from JSON text, as the shell's bridge hands it over.
async function terminal(browser) {
  const bridge = new Bridge({ tree: { ".": [], "/home/operator": [] } });
  const { page, close } = await openDesktop(browser, {
    bridge,
    init: ([chunk, total]) => {
      const text = JSON.stringify({ bytes: chunk, closed: false });
      const last = total % chunk.length;
      let sent = 0;
      window.reads = 0;
      window.localCommands = {
        terminal_start: () => null,
        terminal_resize: () => null,
        terminal_read: () => {
          window.reads += 1;
          if (sent >= total) return { bytes: [], closed: true };
          const answer = sent + chunk.length <= total ? JSON.parse(text) : { bytes: chunk.slice(0, last), closed: false };
          sent += answer.bytes.length;
          return answer;
        },
      };
      window.sentBytes = () => sent;
    },
    initArg: [output(), total],
  });
  try {
    await page.evaluate(() => {
      new MutationObserver(() => {
        if (document.getElementById("terminal-status").textContent.startsWith("Session ended")) window.__ended = performance.now();
      }).observe(document.getElementById("terminal-status"), { childList: true, characterData: true, subtree: true });
      window.__started = performance.now();
    });
    await page.click("#start-terminal");
    await page.waitForFunction(() => window.__ended !== undefined, null, { timeout: 0, polling: 200 });
    return page.evaluate(() => ({ ms: window.__ended - window.__started, reads: window.reads, bytes: window.sentBytes() }));
  } finally {
    await close();
  }
}

async function file(browser) {
  const text = "x".repeat(1048575) + "\n";
  const bridge = new Bridge({ tree: { "/srv": [{ name: "big.txt", directory: false }] }, files: { "/srv/big.txt": text } });
  const opened = await openDesktop(browser, {
    bridge, windows: true, storage: { "kestrune.sshProfiles": JSON.stringify([{ destination: "db.lan", port: null, path: "/srv" }]) },
  });
  const { page, close } = opened;
  try {
    await page.selectOption("#workspace-target", "0");
    await page.waitForFunction(() => document.querySelectorAll("#folder-entries button").length === 2);
    const frame = page.frame({ url: panelHttp + "/workspace-editor" });
    await frame.waitForFunction(() => typeof window.post === "function", null, { polling: 20 });
    const t0 = Date.now();
    await page.click("#folder-entries button:text-is('big.txt')");
    await frame.waitForFunction(() => received.some((m) => m.type === "workspace-open" && m.text?.length === 1048576), null, { polling: 5 });
    const openMs = Date.now() - t0;
    const id = await frame.evaluate(() => received.at(-1).id);
    const t1 = Date.now();
    await frame.evaluate(([i, t]) => post({ type: "workspace-save-text", id: i, text: t }), [id, text.replace("x", "y")]);
    await frame.waitForFunction(() => received.some((m) => m.type === "workspace-saved"), null, { polling: 5 });
    const saveMs = Date.now() - t1;
    if (bridge.files["/srv/big.txt"].length !== 1048576) throw new Error("the saved file lost bytes");
    return { openMs, saveMs };
  } finally {
    await close();
  }
}

const browser = await launchBrowser();
try {
  const run = await terminal(browser);
  const seconds = run.ms / 1000;
  const drawn = run.bytes / 1e6 / seconds;
  // With no time at all spent reading and drawing, reads would follow each other every 35 ms.
  const bound = readBytes / 1e6 / (pauseMs / 1000);
  console.log(`desktop/terminal ${megabytes} MB: ${seconds.toFixed(1)} s, ${drawn.toFixed(2)} MB/s drawn ` +
    `in ${run.reads} reads; cadence bound ${bound.toFixed(2)} MB/s; drawn/bound ${(drawn / bound).toFixed(2)} ` +
    `(goal at least 0.80: ${drawn / bound >= 0.8 ? "met" : "missed"})`);
  const io = await file(browser);
  console.log(`desktop/file 1 MiB: open to frame ${io.openMs} ms, save to saved ${io.saveMs} ms`);
} finally {
  await browser.close();
}
