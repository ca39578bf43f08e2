#include "shell/webview2/bridge_script.hpp"

#include <nlohmann/json.hpp>

#include "shell/shell_config.hpp"

namespace krl::shell::webview2 {

namespace {

// @NAME@ and @ORIGIN@ are replaced by JSON string literals. The object and its behaviour
// are those of the GTK shell's bridge; only the transport differs.
constexpr std::string_view kBridgeTemplate = R"JS((() => {
  "use strict";
  const name = @NAME@;
  const webview = window.chrome && window.chrome.webview;
  if (!webview || window.location.origin !== @ORIGIN@ || Object.prototype.hasOwnProperty.call(window, name)) return;
  const pending = new Map();
  const listeners = new Map();
  let lastId = 0;
  const errorText = (error) =>
    typeof error === "string" ? error : (error && typeof error.message === "string" ? error.message : String(error));

  function invoke(command, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(errorText(error));
    }
    const id = String(++lastId);
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      webview.postMessage({ id, name: String(command), args: text === undefined ? "null" : text });
    });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") throw new TypeError("listen needs a function");
    const key = String(event);
    if (!listeners.has(key)) listeners.set(key, new Set());
    const entry = (payload) => handler(payload);
    listeners.get(key).add(entry);
    return () => { const set = listeners.get(key); if (set) set.delete(entry); };
  }

  function deliver(event, payloadText) {
    const set = listeners.get(event);
    if (!set || set.size === 0) return;
    const payload = JSON.parse(payloadText);
    for (const entry of Array.from(set)) {
      try { entry(payload); } catch (error) { setTimeout(() => { throw error; }); }
    }
  }

  webview.addEventListener("message", (message) => {
    const data = message.data;
    if (!data || typeof data !== "object") return;
    if (typeof data.event === "string") {
      deliver(data.event, data.payload);
      return;
    }
    const call = pending.get(data.id);
    if (!call) return;
    pending.delete(data.id);
    if (!data.ok) {
      call.reject(String(data.text));
      return;
    }
    let value;
    try {
      value = JSON.parse(data.text);
    } catch (error) {
      call.reject(errorText(error));
      return;
    }
    call.resolve(value);
  });

  const bridge = { invoke, listen };
  Object.defineProperty(bridge, Symbol.for(name + ".deliver"), { value: deliver });
  Object.freeze(bridge);
  Object.defineProperty(window, name, { value: bridge, enumerable: true });
})();
)JS";

void replace(std::string& text, std::string_view marker, const std::string& value) {
    text.replace(text.find(marker), marker.size(), value);
}

}  // namespace

std::string bridge_script() {
    std::string script(kBridgeTemplate);
    replace(script, "@NAME@", nlohmann::json(std::string(kBridgeName)).dump());
    replace(script, "@ORIGIN@", nlohmann::json(std::string(kPageOrigin)).dump());
    return script;
}

}  // namespace krl::shell::webview2
