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
// Set by a test before a restart: the next start begins a slow command at once.
const slow = localStorage.getItem("slow-on-start");
if (slow) {
  localStorage.removeItem("slow-on-start");
  window.krlBridge.listen("install-progress", () => {});
  window.krlBridge.invoke("test_slow", JSON.parse(slow));
}
// Set by a test: every start of the page notes itself through a command.
const mark = localStorage.getItem("mark-every-start");
if (mark) window.krlBridge.invoke("test_slow", { started: mark, finished: mark + ".done", ms: 0 });
