// The workspace editor frame: shows the desktop's open file in the editor library, or in the
// plain text area when the library is missing, and reports changes and save requests to the
// desktop page. The desktop page owns the file; this frame only holds the text being edited.
{
  const maxLineEdits = 1000;  // inserted and deleted lines a line diff looks for

  // A text as its lines and the ending after each ("\r\n", "\n" or "\r"; none after the last),
  // with the file's usual ending, the most frequent one ("\n" on a tie or without any).
  const splitLines = (text) => {
    const lines = [];
    const endings = [];
    const count = { "\n": 0, "\r\n": 0, "\r": 0 };
    let at = 0;
    for (const found of text.matchAll(/\r\n|\r|\n/g)) {
      lines.push(text.slice(at, found.index));
      endings.push(found[0]);
      count[found[0]]++;
      at = found.index + found[0].length;
    }
    lines.push(text.slice(at));
    endings.push("");
    const usual = Object.keys(count).reduce((best, e) => (count[e] > count[best] ? e : best));
    return { lines, endings, usual, unified: {} };
  };

  // The edited lines joined with the endings of `before` (from splitLines): a line that is still
  // there keeps its ending. A stretch of edited lines ends with the endings its old lines ended
  // with, counted from its end, since that is where a break the user did not touch stays:
  // joining two lines keeps the second one's ending, a split line gives its ending to the second
  // piece. Lines beyond the old ones take the usual ending. So an edit changes only the bytes it
  // touched, and undoing it gives the old text back byte for byte.
  const withEndings = (before, after) => {
    const old = before.lines;
    const n = old.length;
    const m = after.length;
    let head = 0;
    while (head < n && head < m && old[head] === after[head]) head++;
    let tail = 0;
    while (tail < n - head && tail < m - head && old[n - 1 - tail] === after[m - 1 - tail]) tail++;
    const kept = sameLines(old.slice(head, n - tail), after.slice(head, m - tail)) ?? [];
    const pairs = [];
    for (let i = 0; i < head; i++) pairs.push([i, i]);
    for (const [x, y] of kept) pairs.push([x + head, y + head]);
    for (let i = tail; i > 0; i--) pairs.push([n - i, m - i]);
    pairs.push([n, m]);

    const parts = [];
    let last = "";
    const put = (j, ending) => {
      let end = j === m - 1 ? "" : ending || before.usual;
      // "\r" then "\n" would read back as one break, losing the empty line between them.
      if (end === "\n" && last === "\r" && after[j] === "") end = "\r\n";
      parts.push(after[j], end);
      last = end;
    };
    let o = 0;
    let j = 0;
    for (const [po, pj] of pairs) {
      for (let k = j; k < pj; k++) {
        const from = po - (pj - k);
        put(k, from >= o ? before.endings[from] : "");
      }
      if (pj < m) put(pj, before.endings[po]);
      o = po + 1;
      j = pj + 1;
    }
    return parts.join("");
  };

  // The pairs [i, j] of lines a[i] === b[j] that a shortest line diff keeps (Myers' algorithm), or
  // null past maxLineEdits, where the caller takes the whole stretch as edited.
  const sameLines = (a, b) => {
    const n = a.length;
    const m = b.length;
    const max = Math.min(n + m, maxLineEdits);
    const mid = max + 1;
    const v = new Int32Array(2 * max + 3);
    const trace = [];
    for (let d = 0; d <= max; d++) {
      // v on the diagonals -d-1 .. d+1 as round d starts, for the walk back.
      trace.push(v.slice(mid - d - 1, mid + d + 2));
      for (let k = -d; k <= d; k += 2) {
        let x = k === -d || (k !== d && v[mid + k - 1] < v[mid + k + 1]) ? v[mid + k + 1] : v[mid + k - 1] + 1;
        let y = x - k;
        while (x < n && y < m && a[x] === b[y]) {
          x++;
          y++;
        }
        v[mid + k] = x;
        if (x >= n && y >= m) return walkBack(trace, n, m);
      }
    }
    return null;
  };

  const walkBack = (trace, n, m) => {
    const pairs = [];
    let x = n;
    let y = m;
    for (let d = trace.length - 1; d >= 0; d--) {
      const at = (k) => trace[d][k + d + 1];
      const k = x - y;
      const from = k === -d || (k !== d && at(k - 1) < at(k + 1)) ? k + 1 : k - 1;
      const fromX = at(from);
      const fromY = fromX - from;
      while (x > fromX && y > fromY) {
        x--;
        y--;
        pairs.push([x, y]);
      }
      x = fromX;
      y = fromY;
    }
    return pairs.reverse();
  };

  const host = document.getElementById("editor");
  const area = host.querySelector("textarea");
  let editor;
  let model;
  let documentId;
  let fileName = "";
  let baseline = "";
  let lines = splitLines("");

  const isOpen = () => documentId !== undefined;
  // The editor library gives all lines of a model one ending and a text area turns every ending
  // into "\n", so the text is read back with the baseline's endings put back (see withEndings).
  const editorText = () =>
    model ? model.getValue(monaco.editor.EndOfLinePreference.TextDefined, true) : area.value;
  const value = () => withEndings(lines, splitLines(editorText()).lines);
  const setBaseline = (text) => {
    baseline = text;
    lines = splitLines(text);
  };
  const send = (type, fields) => parent.postMessage({ type, id: documentId, ...fields }, "*");
  // Unsaved exactly when a line differs: endings are not the user's to change here.
  const updateDirty = () => {
    if (!isOpen()) return;
    const eol = model ? model.getEOL() : "\n";
    lines.unified[eol] ??= lines.lines.join(eol);
    send("workspace-dirty", { dirty: editorText() !== lines.unified[eol] });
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
      setBaseline(data.text || "");
      if (editor) {
        createModel(baseline);
      } else {
        area.value = baseline;
        area.disabled = !isOpen();
      }
    } else if (data.type === "workspace-request-save" && data.id === documentId) {
      save();
    } else if (data.type === "workspace-saved" && data.id === documentId) {
      setBaseline(data.text);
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
