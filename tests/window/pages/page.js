// The window tests' page: records what happened so the tests can read it back.
window.pageScriptRan = true;
window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
});
window.pictures = {};
window.addEventListener("load", () => {
  for (const img of document.images) window.pictures[img.id] = { complete: img.complete, width: img.naturalWidth };
});
// Set by a test before a restart: the next start ends the program through a command.
if (localStorage.getItem("end-on-start") === "yes") {
  localStorage.removeItem("end-on-start");
  window.krlBridge.invoke("test_end_program", {});
}
