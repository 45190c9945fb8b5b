// Collects what the frame reports, so a test can wait for it.
window.frameReports = [];
window.frameReported = new Promise((resolve) => {
  window.addEventListener('message', (e) => {
    window.frameReports.push({ origin: e.origin, data: e.data });
    if (e.data && e.data.done) resolve(window.frameReports);
  });
});
document.getElementById('out').textContent = 'script ran';
document.getElementById('call').addEventListener('click', () => {
  window.__SHELL__.core.invoke('echo', { clicked: true }).then(
    (v) => { document.getElementById('out').textContent = JSON.stringify(v); },
    (e) => { document.getElementById('out').textContent = 'refused: ' + String(e); });
});
