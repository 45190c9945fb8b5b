// Keeps Ctrl+W for itself while `keep` is on, as a terminal does; records every key it saw.
window.keys = [];
window.keep = true;
window.addEventListener('keydown', (e) => {
  window.keys.push((e.ctrlKey ? 'Ctrl+' : '') + e.key);
  if (window.keep && e.ctrlKey && e.key === 'w') e.preventDefault();
});
