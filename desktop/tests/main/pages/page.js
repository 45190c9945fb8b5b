// Keeps every policy violation, so a test can read the policy the page was served with.
window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.violations.push({ directive: e.violatedDirective, policy: e.originalPolicy, blocked: e.blockedURI });
});
