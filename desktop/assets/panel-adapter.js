
// Runs only in the private desktop protocol. Browser download behavior is unchanged.
{
  // The desktop page saves the proposal through its own dialog.
  $("download-editor").onclick = () => {
    if ($("download-editor").disabled) return;
    const text = editor ? editor.getValue() : $("fallback-editor").value;
    parent.postMessage({ type: "kestrune-save-proposal", name: declarationName, text }, "*");
  };

  $("workspace-gate-status").textContent =
    "Paste the full capability URL. Loopback IDEs open in a Kestrune window.";

  // The desktop opens the IDE (a window of its own for loopback addresses); the page only checks
  // that it is an http(s) address without credentials.
  $("workspace-gate").onsubmit = (event) => {
    event.preventDefault();
    const form = $("workspace-gate");
    const status = $("workspace-gate-status");
    let url;
    try {
      url = new URL(formValues(form).url);
    } catch (error) {
      status.textContent = error.message;
      return;
    }
    if ((url.protocol !== "http:" && url.protocol !== "https:") || url.username || url.password) {
      status.textContent = "Use an HTTP(S) workspace IDE capability URL.";
      return;
    }
    parent.postMessage({ type: "kestrune-open-ide", url: url.href }, "*");
    form.reset();
    status.textContent = "Opening workspace IDE\u2026";
  };

  // The desktop's guide asks the console to show one of its views.
  const guideViews = ["topology", "kubernetes", "nomad"];
  window.addEventListener("message", (event) => {
    const data = event.data;
    if (event.source !== parent || !data || data.type !== "kestrune-guide-view") return;
    if (!guideViews.includes(data.view)) return;
    const button = [...document.querySelectorAll("[data-view]")].find((e) => e.dataset.view === data.view);
    if (button) button.click();
  });
}
