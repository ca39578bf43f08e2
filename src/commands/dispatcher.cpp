#include "commands/dispatcher.hpp"

#include <algorithm>

#include "manager/base/closing.hpp"
#include "manager/base/command_error.hpp"
#include "manager/base/tunables.hpp"
#include "manager/text/json_reading.hpp"

namespace krl::commands {

namespace {

using tunables::kClearUpTime;

}  // namespace

nlohmann::json decode_arguments(std::string_view command, std::string_view args_json) {
    nlohmann::json object;
    try {
        object = parse_json_marking_repeats(args_json.empty() ? std::string_view("{}") : args_json);
    } catch (const nlohmann::json::exception&) {
        throw ArgumentError(bad_arguments_text(command, "the arguments are not valid JSON"));
    }
    if (!object.is_object()) throw ArgumentError(bad_arguments_text(command, "the arguments must be a JSON object"));
    return object;
}

Dispatcher::Dispatcher(EventSink events, std::function<void()> end_program, std::span<const Command> own)
    : events_(std::move(events)), end_program_(std::move(end_program)), own_(own) {}

bool Dispatcher::invoke(std::string_view name, std::string args_json, Responder respond) {
    const Command* command = find(name);
    for (const auto& c : own_)
        if (!command && c.name == name) command = &c;
    if (!command) return false;
    if (is_closing()) {
        respond(false, kClosingText);
        return true;
    }
    pool_.submit([this, command, args_json = std::move(args_json), respond = std::move(respond)] {
        std::string text;
        bool ok = false;
        try {
            const nlohmann::json object = decode_arguments(command->name, args_json);
            text = command->run(Args(command->name, object), events_);
            ok = true;
        } catch (const CommandError& e) {
            text = e.what();
        } catch (const ArgumentError& e) {
            text = e.what();
        } catch (const std::exception& e) {
            text = std::string("the command failed unexpectedly: ") + e.what();
        } catch (...) {
            text = "the command failed unexpectedly";
        }
        respond(ok, text);
        if (ok && command->ends_program && end_program_) end_program_();
    });
    return true;
}

bool Dispatcher::close(std::chrono::steady_clock::time_point deadline) {
    begin_closing();  // running downloads and requests end within about a second
    if (pool_.stop(deadline)) return true;
    // A call that is placing or removing a plug-in's files ends that first, however long
    // it takes, and then has a moment to clear up its work folder.
    wait_for_exit_holds();
    return pool_.stop(std::max(deadline, std::chrono::steady_clock::now() + kClearUpTime));
}

}  // namespace krl::commands
