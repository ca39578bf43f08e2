#include "shell/bridge_script.hpp"

#include <nlohmann/json.hpp>

#include "shell/shell_config.hpp"

namespace krl::shell {

namespace {

// @NAME@ is replaced by the bridge name (as a JSON string literal), @POST@ by the web
// view's post expression.
constexpr std::string_view kBridgeTemplate = R"JS((() => {
  "use strict";
  const name = @NAME@;
  const post = @POST@;
  if (!post || Object.prototype.hasOwnProperty.call(window, name)) return;
  const listeners = new Map();
  const errorText = (error) =>
    typeof error === "string" ? error : (error && typeof error.message === "string" ? error.message : String(error));

  function invoke(command, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(errorText(error));
    }
    return post({ name: String(command), args: text === undefined ? "null" : text }).then(
      (answer) => JSON.parse(answer),
      (error) => { throw errorText(error); });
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

  const bridge = { invoke, listen };
  Object.defineProperty(bridge, Symbol.for(name + ".deliver"), { value: deliver });
  Object.freeze(bridge);
  Object.defineProperty(window, name, { value: bridge, enumerable: true });
})();
)JS";

}  // namespace

std::string_view bridge_channel_name() { return kBridgeName; }

std::string bridge_script(std::string_view post) {
    std::string script(kBridgeTemplate);
    const auto fill = [&script](std::string_view marker, std::string_view text) {
        script.replace(script.find(marker), marker.size(), text);
    };
    fill("@NAME@", nlohmann::json(std::string(kBridgeName)).dump());
    fill("@POST@", post);
    return script;
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
    const std::string name = nlohmann::json(std::string(kBridgeName)).dump();
    // ensure_ascii keeps the literals plain ASCII whatever the payload holds.
    const auto literal = [](std::string_view text) {
        return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    };
    return "(() => { const b = window[" + name + "]; const d = b && b[Symbol.for(" + name +
           " + \".deliver\")]; if (d) d(" + literal(event) + ", " + literal(payload_json) + "); })();";
}

}  // namespace krl::shell
