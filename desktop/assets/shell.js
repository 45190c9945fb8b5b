// The desktop page's frame: settings, the console frame and its messages, the guide's view
// buttons, and the names every page script shares.
const invoke = window.__KESTRUNE__.core.invoke;
const $ = (id) => document.getElementById(id);
const fields = ["repo", "root", "nomad", "consul"];
// Where the web view cannot register schemes the shell serves them as http origins.
const panelOrigin = navigator.userAgent.includes("Windows") ? "http://kestrune.localhost" : "kestrune://localhost";
const report = (value) => {
  $("status").textContent = String(value);
};
let currentConfig;

const fill = (config) => {
  for (const key of fields) $(key).value = config[key] ?? "";
  currentConfig = config;
  window.dispatchEvent(new CustomEvent("kestrune-workspace-config", { detail: config }));
};

const setConsoleExpanded = (expanded) => {
  const label = expanded ? "Minimise console" : "Restore console";
  const toggle = $("console-toggle");
  toggle.setAttribute("aria-expanded", String(expanded));
  toggle.setAttribute("aria-label", label);
  toggle.title = label;
  document.body.classList.toggle("console-compact", !expanded);
  $("console").hidden = !expanded;
  $("compact-console").hidden = expanded;
};

const reload = () => {
  $("console").src = panelOrigin + "/?reload=" + Date.now();
};

{
  const consoleFrame = $("console");
  const settings = $("settings");

  $("console-toggle").onclick = () => setConsoleExpanded(consoleFrame.hidden);
  $("settings-toggle").onclick = () => {
    settings.hidden = !settings.hidden;
  };

  for (const button of document.querySelectorAll("[data-pick]")) {
    button.onclick = async () => {
      try {
        const picked = await invoke("plugin:dialog|open", { options: { directory: true, multiple: false } });
        if (picked) $(button.dataset.pick).value = picked;
      } catch (error) {
        report(error);
      }
    };
  }

  const apply = async (config, done) => {
    try {
      fill(await invoke("configure", { config }));
      reload();
      report(done);
    } catch (error) {
      report(error);
    }
  };

  settings.onsubmit = (event) => {
    event.preventDefault();
    const config = {};
    for (const key of fields) config[key] = $(key).value.trim() || null;
    apply(config, "Settings saved");
  };
  $("reset").onclick = () => apply({}, "Bundled sample selected");

  $("guide-settings").onclick = () => {
    $("guide").close();
    settings.hidden = false;
    $("repo").focus();
  };

  for (const button of document.querySelectorAll("[data-guide-view]")) {
    button.onclick = () => {
      $("guide").close();
      setConsoleExpanded(true);
      consoleFrame.contentWindow.postMessage({ type: "kestrune-guide-view", view: button.dataset.guideView }, "*");
      consoleFrame.focus();
    };
  }

  const answer = async (call, done) => {
    try {
      report(done(await call));
    } catch (error) {
      report(error);
    }
  };

  window.addEventListener("message", (event) => {
    if (event.source !== consoleFrame.contentWindow || event.origin !== panelOrigin) return;
    const data = event.data;
    if (!data) return;
    if (data.type === "kestrune-open-ide") {
      answer(invoke("open_ide", { url: data.url }), () => "Workspace IDE opened");
    } else if (data.type === "kestrune-save-proposal") {
      answer(invoke("save_proposal", { name: data.name, text: data.text }),
        (saved) => (saved ? "Proposal saved" : "Save cancelled"));
    }
  });

  invoke("configure", { config: null }).then(fill, report);
  reload();
}
