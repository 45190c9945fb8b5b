// The bug report: a plain-text file the user saves and shares; nothing is sent anywhere.
{
  const dialog = $("bug-dialog");
  const form = $("bug-form");
  const summary = $("bug-summary");
  const steps = $("bug-steps");
  const expected = $("bug-expected");
  const preview = $("bug-preview");
  const status = $("bug-status");
  let reference;
  let openedAt;
  let mode;
  let saving = false;

  const hex = (n) => n.toString(16).padStart(8, "0");
  const modeOf = (config) => {
    if (!config) return "Unknown";
    return config.nomad && config.consul ? "Live" : "Fixture";
  };

  const text = () => [
    "Kestrune desktop bug report",
    "Reference: " + reference,
    "Captured (UTC): " + openedAt,
    "Console mode: " + mode,
    "",
    "What happened?",
    summary.value.trim(),
    "",
    "Steps to reproduce",
    steps.value.trim(),
    "",
    "Expected result",
    expected.value.trim(),
  ].join("\n");

  const start = () => {
    form.reset();
    summary.setCustomValidity("");
    status.textContent = "";
    const random = crypto.getRandomValues(new Uint32Array(2));
    reference = "KES-" + hex(random[0]) + hex(random[1]);
    openedAt = new Date().toISOString();
    mode = modeOf(currentConfig);
    preview.value = text();
  };

  const valid = () => {
    summary.setCustomValidity(summary.value.trim() ? "" : "Describe what happened.");
    return summary.reportValidity();
  };

  $("bug-toggle").onclick = () => {
    if (reference === undefined) start();
    dialog.showModal();
  };
  $("bug-new").onclick = () => {
    start();
    summary.focus();
  };
  $("bug-close").onclick = () => dialog.close();

  summary.oninput = () => summary.setCustomValidity("");
  form.oninput = () => {
    status.textContent = "";
    preview.value = text();
  };

  $("bug-copy").onclick = async () => {
    if (!valid()) return;
    try {
      await navigator.clipboard.writeText(preview.value);
      status.textContent = "Report copied.";
    } catch {
      preview.focus();
      preview.select();
      status.textContent = "Use your copy shortcut to copy the selected report.";
    }
  };

  form.onsubmit = async (event) => {
    event.preventDefault();
    if (saving || !valid()) return;
    saving = true;
    $("bug-save").disabled = true;
    $("bug-new").disabled = true;
    try {
      const saved = await invoke("save_proposal", { name: "kestrune-bug-" + reference + ".txt", text: preview.value });
      status.textContent = saved ? "Report saved. Share the file with support." : "Save cancelled.";
    } catch {
      status.textContent = "Could not save the report. Try again or copy it from the preview.";
    } finally {
      saving = false;
      $("bug-save").disabled = false;
      $("bug-new").disabled = false;
    }
  };
}
