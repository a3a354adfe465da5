/*
 * Turns what the web view hands over, an address or a message, into an asset, a yes or no, or a
 * command dispatch. Addresses are judged by prefix alone. A page call is parsed, then answered
 * here or passed to the dispatcher, and either way its result is wrapped into one JSON text that
 * the injected script unwraps into a resolved or rejected promise.
 */
#include "apps/desktop/shell/bridge.hpp"

#include <memory>

#include "shared/base/strict_json.hpp"

namespace virelant::desktop_shell {
namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string reply_text(const CommandResult& result) {
  Value answer = Value::object();
  if (result) {
    answer["ok"] = *result;
  } else {
    answer["err"] = result.error();
  }
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default one would throw, and
  // the page would get no reply.
  return answer.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace

std::optional<EmbeddedAsset> panel_asset(std::string_view uri, std::span<const EmbeddedAsset> assets) {
  if (!uri.starts_with(kPanelOrigin)) return std::nullopt;
  std::string_view path = uri.substr(kPanelOrigin.size());
  // With neither sign present the search gives npos and the whole path stays; assets/app.js?v=1#x
  // is cut to assets/app.js.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) path = "index.html";
  for (const auto& asset : assets) {
    if (asset.path == path) return asset;
  }
  return std::nullopt;
}

bool is_web_link(std::string_view uri) {
  return starts_with_ci(uri, "http://") || starts_with_ci(uri, "https://");
}

bool is_panel_page(std::string_view uri) { return uri.starts_with(kPanelOrigin); }

std::string_view invoke_script() {
  // The reply is JSON text, parsed here so that any value (null included)
  // comes through; a rejection carries the command's error value.
  return R"JS((() => {
  const handler = window.webkit.messageHandlers.virelant;
  const invoke = (name, args) =>
    handler.postMessage(JSON.stringify({ name: String(name), args: args === undefined ? {} : args }))
      .then((text) => {
        const answer = JSON.parse(text);
        if (Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
        throw answer.err;
      });
  Object.defineProperty(window, 'virelant', {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
  });
})();
)JS";
}

void handle_page_call(CommandDispatcher& dispatcher, std::string_view message,
                      std::function<void(std::string reply)> reply) {
  const auto parsed = base::parse_json_strict(message);
  // The order matters: the name is read only once the value is known to be an object that has one.
  if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string()) {
    reply(reply_text(std::unexpected(Value("Malformed command call."))));
    return;
  }
  const nlohmann::json& call = *parsed;
  const std::string name = call["name"].get<std::string>();
  // Only missing args become an empty object. An explicit null stays null, and the dispatcher
  // refuses it as not an object.
  const nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json::object();
  if (name == kAppVersionCommand) {
    reply(reply_text(Value(std::string(kAppVersion))));
    return;
  }
  // Test commands are for the test front ends only.
  if (!name.starts_with("test_")) {
    // Shared, so that the callback can be taken back when dispatch returns false: the name was
    // unknown then, and the resolver has not been called.
    auto shared_reply = std::make_shared<std::function<void(std::string)>>(std::move(reply));
    if (dispatcher.dispatch(name, args,
                            [shared_reply](CommandResult result) { (*shared_reply)(reply_text(result)); }))
      return;
    reply = std::move(*shared_reply);
  }
  reply(reply_text(std::unexpected(Value(unknown_command_error(name)))));
}

}  // namespace virelant::desktop_shell
