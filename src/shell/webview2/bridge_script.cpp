#include "shell/webview2/bridge_script.hpp"

#include <nlohmann/json.hpp>

#include "shell/bridge_script.hpp"
#include "shell/shell_config.hpp"

namespace krl::shell::webview2 {

namespace {

// The post expression: @ORIGIN@ is replaced by the page origin as a JSON string literal.
// WebView2 runs the script in every document, so the origin is checked here.
constexpr std::string_view kPostTemplate = R"JS(((webview, origin) => {
  if (!webview || window.location.origin !== origin) return null;
  const pending = new Map();
  let lastId = 0;
  webview.addEventListener("message", (message) => {
    const data = message.data;
    if (!data || typeof data !== "object" || typeof data.id !== "string") return;
    const call = pending.get(data.id);
    if (!call) return;
    pending.delete(data.id);
    if (data.ok) call.resolve(String(data.text));
    else call.reject(String(data.text));
  });
  return (message) => new Promise((resolve, reject) => {
    const id = String(++lastId);
    pending.set(id, { resolve, reject });
    webview.postMessage({ id, name: message.name, args: message.args });
  });
})(window.chrome && window.chrome.webview, @ORIGIN@))JS";

}  // namespace

std::string bridge_script() {
    std::string post(kPostTemplate);
    const std::string_view marker = "@ORIGIN@";
    post.replace(post.find(marker), marker.size(), nlohmann::json(std::string(kPageOrigin)).dump());
    return shell::bridge_script(post);
}

}  // namespace krl::shell::webview2
