// The workspace dock: saved ssh targets, the explorer, and terminals drawn by xterm.js. Every
// listing and terminal goes through the desktop's commands; the page keeps only what it shows.
let browsing = 0;
const workspaceKey = (server, path) =>
  JSON.stringify([server ? server.destination : null, server ? server.port ?? null : null, path]);
let selectedServer;

{
  const storageKey = "kestrune.sshProfiles";
  const fullChannel = "sending on a full channel";
  const pieceBytes = 8192;
  const readPause = 35;
  const destinationPattern = /^[a-z0-9][a-z0-9._:-]*(?:@[a-z0-9_][a-z0-9._:-]*)?$/i;
  const dialogOptions = { options: { directory: true, multiple: false } };

  const dock = $("dock");
  const dockToggle = $("dock-toggle");
  const dockContent = $("dock-content");
  const target = $("workspace-target");
  const savedTargets = $("saved-targets");
  const forget = $("forget-server");
  const terminalStatus = $("terminal-status");
  const disconnect = $("disconnect");
  const folderForm = $("folder-form");
  const folderPath = $("folder-path");
  const pickFolder = $("pick-folder");
  const folderStatus = $("folder-status");
  const entries = $("folder-entries");
  const startButton = $("start-terminal");
  const sessionSelect = $("terminal-sessions");
  const terminalBox = $("terminal");
  const serverDialog = $("server-dialog");
  const serverForm = $("server-form");
  const serverError = $("server-error");

  const localWindows = navigator.userAgent.includes("Windows");
  const encoder = new TextEncoder();
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  let profiles = [];
  let homePath = ".";
  let localPath = homePath;
  let explicitLocalFolder = false;
  const sessions = new Map();
  let nextSession = 0;
  let active = null;
  let changingSession = false;
  let selectedTarget = "";
  let directory;

  try {
    const stored = JSON.parse(localStorage.getItem(storageKey) ?? "[]");
    if (Array.isArray(stored)) {
      profiles = stored.filter((p) => p && typeof p.destination === "string" && typeof p.path === "string");
    }
  } catch {
    terminalStatus.textContent = "Saved SSH profiles could not be read";
  }

  selectedServer = () => (selectedTarget === "" ? null : profiles[Number(selectedTarget)] ?? null);

  const store = (list) => localStorage.setItem(storageKey, JSON.stringify(list));
  const dockOpen = () => !dockContent.hidden;
  const live = (session) => sessions.get(session.id) === session;

  // Paths are only joined here; ".." is left for the native side to resolve.
  const separator = (server) => (!server && localWindows ? "\\" : "/");
  const parentPath = (server, path) => {
    if (separator(server) === "\\") return path.replace(/[\\/]+$/, "") + "\\..";
    if (path === "/") return "/";
    return path.replace(/\/+$/, "") + "/..";
  };
  const childPath = (server, path, name) => {
    const sep = separator(server);
    return (path.endsWith(sep) ? path.slice(0, -1) : path) + sep + name;
  };

  const renderTargets = (position) => {
    savedTargets.replaceChildren(...profiles.map((profile, index) => {
      const option = document.createElement("option");
      option.value = String(index);
      option.textContent = profile.port ? profile.destination + " · port " + profile.port : profile.destination;
      return option;
    }));
    savedTargets.hidden = profiles.length === 0;
    target.value = position === undefined ? "" : String(position);
    selectedTarget = target.value;
    forget.hidden = selectedTarget === "";
  };

  const selectSession = (session, status) => {
    active = session ?? null;
    for (const each of sessions.values()) each.container.hidden = each !== active;
    sessionSelect.value = active ? String(active.id) : "";
    terminalStatus.textContent = status ?? (active ? active.label : "Terminal closed");
    disconnect.hidden = !active;
    if (active && dockOpen()) active.fit.fit();
  };

  const followDirectory = (path) => {
    directory = path;
    const key = workspaceKey(selectedServer(), path);
    let last = null;
    for (const session of sessions.values()) {
      const matches = session.key === key;
      session.option.hidden = !matches;
      if (matches) last = session;
    }
    if (active ? active.key !== key : last) selectSession(last);
  };

  const chooseTarget = () => {
    const server = selectedServer();
    folderPath.value = server ? server.path : localPath;
    followDirectory(folderPath.value);
    pickFolder.hidden = Boolean(server);
    startButton.textContent = server ? "Connect via SSH here" : "Open terminal here";
    forget.hidden = !server;
    browsing++;
    entries.replaceChildren();
    folderStatus.textContent = server ? "Browse uses SSH key or agent authentication." : "";
  };

  const openDock = (open = true) => {
    dockContent.hidden = !open;
    dock.classList.toggle("dock-open", open);
    dockToggle.setAttribute("aria-expanded", String(open));
    if (open && active) active.fit.fit();
  };

  const entryButton = (text, onclick) => {
    const item = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = text;
    button.onclick = onclick;
    item.append(button);
    return item;
  };

  const browse = async (path) => {
    const server = selectedServer();
    const ticket = ++browsing;
    const previous = directory;
    folderPath.value = path;
    folderStatus.textContent = "Reading directory…";
    let listing;
    try {
      listing = await invoke("browse_directory", { server, path });
    } catch (error) {
      if (ticket !== browsing) return;
      folderPath.value = previous ?? "";
      folderStatus.textContent = String(error);
      return;
    }
    if (ticket !== browsing) return;
    if (!Array.isArray(listing)) listing = [];
    const items = [entryButton("↑ Parent directory", () => browse(parentPath(server, path)))];
    for (const entry of listing) {
      const child = childPath(server, path, entry.name);
      if (entry.directory) {
        items.push(entryButton(entry.name + "/", () => browse(child)));
      } else {
        const item = entryButton(entry.name, () => openWorkspaceFile(server, child, entry.name));
        item.firstChild.dataset.path = child;
        items.push(item);
      }
    }
    entries.replaceChildren(...items);
    if (!server) localPath = path;
    followDirectory(path);
    renderDocument();
    folderStatus.textContent =
      listing.length === 5000 ? "Showing up to 5,000 entries" : listing.length === 0 ? "Empty directory" : "";
  };

  // A piece the native queue refuses is sent again rather than dropped: a hole in the input
  // could merge two pasted lines into another command.
  const send = (session, bytes) => {
    session.input = session.input.then(async () => {
      for (let start = 0; start < bytes.length; start += pieceBytes) {
        const piece = Array.from(bytes.subarray(start, start + pieceBytes));
        for (;;) {
          if (!live(session) || session.closed) return;
          try {
            await invoke("terminal_write", { id: session.id, bytes: piece });
            break;
          } catch (error) {
            if (String(error) !== fullChannel) {
              report(error);
              break;
            }
            await pause(readPause);
          }
        }
      }
    });
  };

  const createSession = (label, key) => {
    const container = document.createElement("div");
    container.className = "terminal-session";
    terminalBox.append(container);
    const colours = getComputedStyle(terminalBox);
    const emulator = new Terminal({
      cursorBlink: true,
      scrollback: 3000,
      fontSize: 13,
      minimumContrastRatio: 4.5,
      theme: { background: colours.backgroundColor, foreground: colours.color, cursor: colours.color },
    });
    const fit = new FitAddon.FitAddon();
    emulator.loadAddon(fit);
    emulator.open(container);
    const session = {
      id: ++nextSession, label, key, container, emulator, fit, option: null, input: Promise.resolve(), closed: false,
    };
    emulator.onData((text) => {
      if (session !== active || session.closed || !live(session)) return;
      send(session, encoder.encode(text));
    });
    emulator.onResize(({ rows, cols }) => {
      if (live(session)) invoke("terminal_resize", { id: session.id, rows, cols }).catch(report);
    });
    return session;
  };

  const removeSession = (session, status) => {
    sessions.delete(session.id);
    session.option.remove();
    session.emulator.dispose();
    session.container.remove();
    if (active !== session) return;
    active = null;
    followDirectory(directory);
    if (!active) selectSession(null, status);
  };

  const readSession = async (session) => {
    while (live(session)) {
      let output;
      try {
        output = await invoke("terminal_read", { id: session.id });
      } catch (error) {
        report(error);
        return;
      }
      if (!live(session)) return;
      if (output.bytes.length) {
        await new Promise((resolve) => session.emulator.write(new Uint8Array(output.bytes), resolve));
        if (!live(session)) return;
      }
      if (output.closed) {
        session.closed = true;
        session.option.textContent = session.label + " (ended)";
        session.emulator.write("\r\n[Session ended]");
        if (active === session) terminalStatus.textContent = "Session ended · " + session.label;
        return;
      }
      await pause(readPause);
    }
  };

  const startTerminal = async (server, path) => {
    if (changingSession) return;
    changingSession = true;
    startButton.disabled = true;
    openDock();
    const label = (server ? server.destination : "Local machine") + " · " + path;
    const session = createSession(label, workspaceKey(server, path));
    if (active) session.container.hidden = true;
    else session.fit.fit();
    try {
      await invoke("terminal_start", {
        id: session.id,
        server,
        path: server && path === "." ? null : path,
        rows: session.emulator.rows,
        cols: session.emulator.cols,
      });
      session.option = document.createElement("option");
      session.option.value = String(session.id);
      session.option.textContent = label;
      sessionSelect.append(session.option);
      sessions.set(session.id, session);
      followDirectory(directory);
      if (session.key === workspaceKey(selectedServer(), directory)) {
        selectSession(session);
        session.emulator.focus();
      }
      session.container.hidden = session !== active;
      readSession(session);
    } catch (error) {
      session.emulator.dispose();
      session.container.remove();
      terminalStatus.textContent = String(error);
    } finally {
      changingSession = false;
      startButton.disabled = false;
    }
  };

  const showServerError = (text) => {
    serverError.textContent = text;
    serverError.hidden = false;
  };
  const openServerDialog = () => {
    serverError.hidden = true;
    serverDialog.showModal();
    $("server-target").focus();
  };

  serverForm.onsubmit = (event) => {
    event.preventDefault();
    if (!canChangeFile()) return;
    const destination = $("server-target").value.trim();
    if (!destinationPattern.test(destination)) {
      showServerError("Enter an SSH host, alias or user@host.");
      return;
    }
    const portText = $("server-port").value;
    const profile = { destination, port: portText === "" ? null : Number(portText), path: $("server-path").value.trim() || "." };
    const list = profiles.slice();
    let position = list.findIndex((p) => p.destination === destination && (p.port ?? null) === profile.port);
    if (position >= 0) list[position] = profile;
    else position = list.push(profile) - 1;
    try {
      store(list);
    } catch (error) {
      showServerError(String(error));
      return;
    }
    profiles = list;
    clearDocument();
    renderTargets(position);
    chooseTarget();
    serverDialog.close();
    serverForm.reset();
    openDock();
    startTerminal(profile, profile.path);
    browse(profile.path);
  };

  forget.onclick = () => {
    if (!canChangeFile()) return;
    const list = profiles.filter((_, index) => String(index) !== selectedTarget);
    try {
      store(list);
    } catch (error) {
      report(error);
      return;
    }
    profiles = list;
    clearDocument();
    renderTargets();
    chooseTarget();
    browse(directory);
  };

  target.onchange = () => {
    if (!canChangeFile()) {
      target.value = selectedTarget;
      return;
    }
    selectedTarget = target.value;
    clearDocument();
    chooseTarget();
    openDock();
    browse(directory);
  };

  dockToggle.onclick = () => {
    const open = !dockOpen();
    openDock(open);
    setConsoleExpanded(!open);
    if (open && entries.children.length === 0) browse(directory);
  };

  folderForm.onsubmit = (event) => {
    event.preventDefault();
    browse(folderPath.value);
  };

  pickFolder.onclick = async () => {
    const ticket = browsing;
    let picked;
    try {
      picked = await invoke("plugin:dialog|open", dialogOptions);
    } catch (error) {
      if (ticket === browsing) folderStatus.textContent = String(error);
      return;
    }
    if (!picked || ticket !== browsing || !canChangeFile()) return;
    clearDocument();
    await browse(picked);
    if (localPath === picked) explicitLocalFolder = true;
  };

  startButton.onclick = () => startTerminal(selectedServer(), directory);
  sessionSelect.onchange = () => selectSession(sessions.get(Number(sessionSelect.value)) ?? null);
  disconnect.onclick = async () => {
    const session = active;
    if (!session || changingSession) return;
    try {
      await invoke("terminal_stop", { id: session.id });
      if (live(session)) removeSession(session, "Terminal closed");
    } catch (error) {
      report(error);
    }
  };

  $("add-server").onclick = openServerDialog;
  $("guide-add").onclick = () => {
    $("guide").close();
    openServerDialog();
  };
  $("guide-toggle").onclick = () => $("guide").showModal();
  for (const button of document.querySelectorAll("[data-close]")) {
    button.onclick = () => $(button.dataset.close).close();
  }

  // Fitting changes the emulator's size inside the box; done in the observer itself it would make
  // the observer report a loop as a page error.
  let fitting = 0;
  new ResizeObserver(() => {
    cancelAnimationFrame(fitting);
    fitting = requestAnimationFrame(() => {
      if (dockOpen() && active) active.fit.fit();
    });
  }).observe(terminalBox);

  const followLocal = () => {
    if (selectedServer()) return;
    chooseTarget();
    if (dockOpen()) browse(directory);
  };

  window.addEventListener("kestrune-workspace-config", (event) => {
    if (explicitLocalFolder) return;
    const config = event.detail;
    localPath = config.root || config.repo || homePath;
    followLocal();
  });

  renderTargets();
  invoke("workspace_home").then((home) => {
    homePath = home;
    if (explicitLocalFolder || currentConfig?.root || currentConfig?.repo || localPath !== ".") return;
    localPath = homePath;
    followLocal();
  }, report);
  chooseTarget();
  setConsoleExpanded(false);
  openDock();
  browse(directory);
}
