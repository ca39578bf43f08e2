#include "command_table.hpp"

#include <array>

#include "app_info.hpp"
#include "platform.hpp"
#include "session.hpp"
#include "settings.hpp"
#include "sign_in.hpp"

namespace krl::commands {

std::string unknown_command_text(std::string_view name) {
    return "unknown command \"" + std::string(name) + "\"";
}

std::string bad_arguments_text(std::string_view name, std::string_view why) {
    return "invalid arguments for command " + std::string(name) + ": " + std::string(why);
}

const nlohmann::json& Args::value(const char* name) const {
    auto it = object_.find(name);
    if (it == object_.end()) throw ArgumentError(bad_arguments_text(command_, std::string("missing ") + name));
    return *it;
}

std::string Args::text(const char* name) const {
    const auto& v = value(name);
    if (!v.is_string()) throw ArgumentError(bad_arguments_text(command_, std::string(name) + " must be a text"));
    return v.get<std::string>();
}

namespace {

std::string json_text(const nlohmann::json& value) { return value.dump(); }

nlohmann::json state() {
    auto session = load_session();
    nlohmann::json result;  // members come out in ascending byte order
    result["computer"] = computer_name();
    result["email"] = session ? nlohmann::json(session->email) : nlohmann::json(nullptr);
    result["platform"] = platform::platform_name();
    result["server"] = server_url();
    result["signed_in"] = session.has_value();
    result["version"] = kAppVersion;
    return result;
}

const std::array kTable = {
    Command{"state", [](const Args&, const EventSink&) { return json_text(state()); }},
    Command{"send_code",
            [](const Args& a, const EventSink&) {
                auto email = a.text("email");
                send_code(email);
                return json_text(nullptr);
            }},
    Command{"sign_in",
            [](const Args& a, const EventSink&) {
                auto email = a.text("email");
                auto code = a.text("code");
                return json_text(sign_in(email, code));
            }},
    Command{"sign_out",
            [](const Args&, const EventSink&) {
                sign_out();
                return json_text(nullptr);
            }},
};

}  // namespace

std::span<const Command> table() { return kTable; }

const Command* find(std::string_view name) {
    for (const auto& command : kTable)
        if (command.name == name) return &command;
    return nullptr;
}

}  // namespace krl::commands
