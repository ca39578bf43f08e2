// The Windows window's bridge script (the shared src/shell/bridge_script.cpp with the post
// line of src/shell/webview2/bridge_script.cpp) run against a stand-in for WebView2's
// chrome.webview: what a call posts, how answers and events come back, and that another
// origin gets no bridge. The real web view never runs here.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const rawString = (file) => {
  const source = readFileSync(new URL(`../../src/shell/${file}`, import.meta.url), "utf8");
  return source.slice(source.indexOf('R"JS(') + 5, source.indexOf(')JS"'));
};
const bridgeTemplate = rawString("bridge_script.cpp");
const postTemplate = rawString("webview2/bridge_script.cpp");
const origin = "https://app.kavrel.invalid";

function load(pageOrigin = origin) {
  const posted = [];
  const listeners = [];
  const window = {
    location: { origin: pageOrigin },
    chrome: {
      webview: {
        postMessage: (message) => posted.push(structuredClone(message)),
        addEventListener: (type, listener) => { if (type === "message") listeners.push(listener); },
      },
    },
  };
  const context = vm.createContext({ window, setTimeout, Promise, JSON, Map, Set, Symbol, Object, Array, String, TypeError });
  const post = postTemplate.replace("@ORIGIN@", JSON.stringify(origin));
  const script = bridgeTemplate.replace("@NAME@", JSON.stringify("krlBridge")).replace("@POST@", () => post);
  vm.runInContext(script, context);
  const answer = (data) => listeners.forEach((listener) => listener({ data }));
  // What event_delivery_script runs in the page (the window executes it for each event).
  const deliver = (event, payload) => {
    const bridge = window.krlBridge;
    const entry = bridge && bridge[Symbol.for("krlBridge.deliver")];
    if (entry) entry(event, payload);
  };
  return { bridge: window.krlBridge, posted, answer, deliver };
}

test("a call posts its id, name and arguments as JSON text, and its answer settles it", async () => {
  const { bridge, posted, answer } = load();
  const first = bridge.invoke("products", { force: true });
  const second = bridge.invoke("install", { id: "delay" });
  assert.equal(posted.length, 2);
  assert.equal(posted[0].name, "products");
  assert.equal(posted[0].args, '{"force":true}');
  assert.notEqual(posted[0].id, posted[1].id);
  assert.equal(typeof posted[0].id, "string");
  // Answers may come in any order; each settles its own call.
  answer({ id: posted[1].id, ok: false, text: "sign in first" });
  answer({ id: posted[0].id, ok: true, text: '[{"id":"delay"}]' });
  assert.deepEqual(await first, [{ id: "delay" }]);
  await assert.rejects(second, (error) => error === "sign in first");
  // A second answer to the same call changes nothing.
  answer({ id: posted[0].id, ok: false, text: "late" });
});

test("no arguments travel as {}, and arguments that cannot be JSON are refused without a post", async () => {
  const { bridge, posted } = load();
  bridge.invoke("state");
  assert.equal(posted[0].args, "{}");
  const loop = {};
  loop.self = loop;
  await assert.rejects(bridge.invoke("state", loop), (error) => typeof error === "string");
  assert.equal(posted.length, 1);
});

test("events reach the listeners of their name until they unsubscribe; messages change nothing", () => {
  const { bridge, answer, deliver } = load();
  const seen = [];
  const stop = bridge.listen("install-progress", (payload) => seen.push(payload));
  bridge.listen("other", () => seen.push("wrong"));
  deliver("install-progress", '{"done":5,"total":10}');
  // A posted message is only ever an answer: one with no pending call is dropped.
  answer({ event: "install-progress", payload: '{"done":7,"total":10}' });
  answer({ id: "99", ok: true, text: "{}" });
  stop();
  deliver("install-progress", '{"done":10,"total":10}');
  assert.deepEqual(seen, [{ done: 5, total: 10 }]);
  assert.throws(() => bridge.listen("x", "not a function"), TypeError);
});

test("a page of another origin gets no bridge", () => {
  assert.equal(load("https://example.com").bridge, undefined);
  assert.equal(load("https://app.kavrel.invalid.example.com").bridge, undefined);
});
