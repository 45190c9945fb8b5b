// Resolves once the frame finished loading, whatever it got.
window.frameLoaded = new Promise((resolve) => {
  document.getElementById('frame').addEventListener('load', () => resolve(true));
});
