// What krl's sub-commands share: running one command of the table and waiting for it.
#pragma once
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <span>

#include "commands/command_table.hpp"
#include "manager/base/tunables.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace krl::cli {

struct CallResult {
    bool ok = false;
    std::string text;  // compact JSON result, or the command error text
    bool known = true; // false when the name is not in the table
};

using EventHandler = std::function<void(const std::string& event, const std::string& payload)>;

// The exit status of krl ended by an interrupt (Ctrl-C, SIGTERM), as shells report one.
inline constexpr int kInterruptedStatus = 130;

// From now on an interrupt stops the running command (downloads cancelled, a plug-in
// being placed finished or put back), says "krl: interrupted" and ends krl with
// kInterruptedStatus, within two seconds unless files are being placed. Call once, first.
void end_on_interrupt();

// Runs one command through the same dispatcher as the window and waits for its answer.
// Events reach `on_event` on a worker thread. After an interrupt it never returns: the
// interrupt ends krl. `own` adds commands that krl alone offers (never `invoke`, which
// keeps the window's table exactly).
CallResult call_command(const std::string& name, const std::string& args_json, const EventHandler& on_event = {},
                        std::span<const commands::Command> own = {});

// Text from outside (the server's names, versions and messages, names on disk) made safe
// to show on a terminal: control characters (C0, DEL, C1), the line and paragraph
// separators and the marks that reorder text (bidirectional controls) each become
// U+FFFD, as does every byte that is not well-formed UTF-8, so that no escape sequence
// reaches the terminal and no text can draw lines or rows of its own.
std::string for_terminal(std::string_view text);

// A bar on the terminal, redrawn in place; nothing when standard error is not a terminal.
class ProgressBar {
public:
    explicit ProgressBar(std::string label) : label_(std::move(label)), enabled_(platform::standard_error_is_terminal()) {}

    void update(std::uint64_t done, std::uint64_t total) {
        if (!enabled_) return;
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        const int percent = total ? static_cast<int>(std::min<std::uint64_t>(100, done * 100 / total)) : 0;
        if (percent == last_percent_ && now - last_draw_ < tunables::kProgressRedrawInterval) return;
        last_percent_ = percent;
        last_draw_ = now;
        constexpr int width = 30;
        const int filled = percent * width / 100;
        char line[160];
        std::snprintf(line, sizeof line, "\r%s [%s%s] %3d%%  %.1f / %.1f MiB", label_.c_str(),
                      std::string(static_cast<std::size_t>(filled), '#').c_str(),
                      std::string(static_cast<std::size_t>(width - filled), '-').c_str(), percent,
                      static_cast<double>(done) / 1048576.0, static_cast<double>(total) / 1048576.0);
        std::cerr << line << std::flush;
        drawn_ = true;
    }

    void finish() {
        std::lock_guard lock(mutex_);
        if (drawn_) std::cerr << "\n";
        drawn_ = false;
    }

private:
    std::string label_;
    bool enabled_;
    std::mutex mutex_;
    int last_percent_ = -1;
    std::chrono::steady_clock::time_point last_draw_{};
    bool drawn_ = false;
};

// A path written as UTF-8 text: the command line's (CLI11 hands arguments over as UTF-8 on
// every system) and the file names that a studio's bundle lists.
using krl::utf8_path;

// Prints a command error for people (through for_terminal) and gives the exit status 1.
int fail(const std::string& text);

// Each group of friendly sub-commands adds itself to the application. `exit_status`
// receives the status of the sub-command that ran.
void add_invoke_command(CLI::App& app, int& exit_status);
void add_account_commands(CLI::App& app, int& exit_status);
void add_maintenance_commands(CLI::App& app, int& exit_status);
void add_signing_commands(CLI::App& app, int& exit_status);
void add_plugin_commands(CLI::App& app, int& exit_status);
void add_studio_commands(CLI::App& app, int& exit_status);
void add_tuf_client_command(CLI::App& app, int& exit_status);  // hidden

}  // namespace krl::cli
