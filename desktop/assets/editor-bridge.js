// The desktop side of the editor frame: reads and writes the open file through the desktop's
// commands and keeps the frame's text in step. The frame never touches a file itself.
let openWorkspaceFile;
let canChangeFile;
let clearDocument;
let renderDocument;

{
  const editorFrame = $("workspace-editor");
  const label = $("workspace-file");
  const saveButton = $("workspace-save");
  const closeButton = $("workspace-close-file");
  let openDocument;
  let fileRequest = 0;
  let dirty = false;
  let saving = false;

  const sendEditor = (type, fields) => editorFrame.contentWindow?.postMessage({ type, ...fields }, "*");
  const syncDocument = () => sendEditor("workspace-open", {
    id: openDocument?.id,
    name: openDocument?.name,
    text: openDocument?.text,
  });

  renderDocument = () => {
    const doc = openDocument;
    label.textContent = doc ? doc.name + (dirty ? " •" : "") : "Open a file from Explorer";
    label.title = doc ? [doc.server?.destination, doc.path].filter(Boolean).join(" · ") : "";
    saveButton.disabled = !(doc && dirty && !saving);
    closeButton.disabled = !(doc && !saving);
    const sameTarget = doc && workspaceKey(doc.server, "") === workspaceKey(selectedServer(), "");
    for (const button of $("folder-entries").querySelectorAll("[data-path]")) {
      button.setAttribute("aria-current", String(Boolean(sameTarget && button.dataset.path === doc.path)));
    }
  };

  canChangeFile = () => {
    if (saving) return false;
    if (!dirty) return true;
    return confirm("Discard unsaved changes?");
  };

  clearDocument = () => {
    fileRequest++;
    openDocument = undefined;
    dirty = false;
    syncDocument();
    renderDocument();
  };

  openWorkspaceFile = async (server, path, name) => {
    if (saving) return;
    const id = ++fileRequest;
    const listing = browsing;
    const stale = () => id !== fileRequest || listing !== browsing;
    let text;
    try {
      text = await invoke("read_workspace_file", { server, path });
    } catch (error) {
      if (!stale()) $("folder-status").textContent = String(error);
      return;
    }
    if (stale() || !canChangeFile()) return;
    openDocument = { id, name, path, server, text };
    dirty = false;
    syncDocument();
    renderDocument();
  };

  const save = async (text) => {
    const { id, path, server, name } = openDocument;
    saving = true;
    renderDocument();
    try {
      await invoke("write_workspace_file", { server, path, text });
      if (openDocument?.id === id) openDocument.text = text;
      sendEditor("workspace-saved", { id, text });
      report("Saved " + name);
    } catch (error) {
      report(error);
    } finally {
      saving = false;
      renderDocument();
    }
  };

  window.addEventListener("message", (event) => {
    if (event.source !== editorFrame.contentWindow) return;
    if (event.origin !== panelOrigin && event.origin !== "null") return;
    const data = event.data;
    if (!data || !openDocument || data.id !== openDocument.id) return;
    if (data.type === "workspace-dirty") {
      dirty = data.dirty === true;
      renderDocument();
    } else if (data.type === "workspace-save-text" && !saving && typeof data.text === "string") {
      save(data.text);
    }
  });

  window.addEventListener("beforeunload", (event) => {
    if (dirty || saving) event.preventDefault();
  });

  editorFrame.addEventListener("load", syncDocument);
  saveButton.onclick = () => sendEditor("workspace-request-save", { id: openDocument?.id });
  closeButton.onclick = () => {
    if (canChangeFile()) clearDocument();
  };
  editorFrame.src = panelOrigin + "/workspace-editor";
}
