// The workspace editor frame: shows the desktop's open file in the editor library, or in the
// plain text area when the library is missing, and reports changes and save requests to the
// desktop page. The desktop page owns the file; this frame only holds the text being edited.
{
  const host = document.getElementById("editor");
  const area = host.querySelector("textarea");
  let editor;
  let model;
  let documentId;
  let fileName = "";
  let baseline = "";

  const isOpen = () => documentId !== undefined;
  const value = () => (model ? model.getValue() : area.value);
  const send = (type, fields) => parent.postMessage({ type, id: documentId, ...fields }, "*");
  const updateDirty = () => {
    if (isOpen()) send("workspace-dirty", { dirty: value() !== baseline });
  };
  const save = () => {
    if (isOpen()) send("workspace-save-text", { text: value() });
  };

  const createModel = (text) => {
    // The library picks the language from the address's file name.
    const uri = isOpen()
      ? monaco.Uri.from({ scheme: "inmemory", path: "/" + documentId + "/" + fileName })
      : undefined;
    let previous = model;
    if (previous && uri && previous.uri.toString() === uri.toString()) {
      // Two models may not share an address.
      editor.setModel(null);
      previous.dispose();
      previous = undefined;
    }
    model = monaco.editor.createModel(text, undefined, uri);
    model.onDidChangeContent(updateDirty);
    editor.setModel(model);
    editor.updateOptions({ readOnly: !isOpen() });
    if (previous) previous.dispose();
  };

  area.oninput = updateDirty;
  area.onkeydown = (event) => {
    if (event.key === "s" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      save();
    }
  };

  window.addEventListener("message", (event) => {
    const data = event.data;
    if (event.source !== parent || !data) return;
    if (data.type === "workspace-open") {
      documentId = data.id;
      fileName = data.name || "";
      baseline = data.text || "";
      if (editor) {
        createModel(baseline);
      } else {
        area.value = baseline;
        area.disabled = !isOpen();
      }
    } else if (data.type === "workspace-request-save" && data.id === documentId) {
      save();
    } else if (data.type === "workspace-saved" && data.id === documentId) {
      baseline = data.text;
      updateDirty();
    }
  });

  if (typeof require === "function") {
    require.config({ paths: { vs: new URL("/vendor/monaco/vs", location.href).href } });
    require(
      ["vs/editor/editor.main"],
      () => {
        area.remove();
        editor = monaco.editor.create(host, {
          model: null,
          theme: "vs-dark",
          automaticLayout: true,
          minimap: { enabled: false },
        });
        createModel(area.value);
        editor.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, save);
      },
      () => {},  // the text area stays in use
    );
  }
}
