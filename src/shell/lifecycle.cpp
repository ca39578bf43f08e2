#include "shell/lifecycle.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "manager/base/closing.hpp"
#include "shell/bridge_script.hpp"
#include "shell/command_bridge.hpp"
#include "shell/shell_config.hpp"

namespace krl::shell {

Recovery RecoveryRule::on_page_end(PageEnd how, std::chrono::steady_clock::time_point now) {
    if (how == PageEnd::browser_exited) {
        if (last_recreate_ && now - *last_recreate_ < kPageRecoveryPause) return Recovery::end;
        last_recreate_ = now;
        return Recovery::recreate;
    }
    if (how == PageEnd::renderer_unresponsive) {
        // Reports far apart belong to different hangs: the page answered in between.
        if (!last_hang_report_ || now - *last_hang_report_ > 3 * kHangGrace) hang_since_ = now;
        last_hang_report_ = now;
        if (now - *hang_since_ < kHangGrace) return Recovery::leave;
        hang_since_ = now;  // a page reloaded in vain gets the grace again
    }
    return reload(now);
}

Recovery RecoveryRule::reload(std::chrono::steady_clock::time_point now) {
    if (last_reload_ && now - *last_reload_ < kPageRecoveryPause) return Recovery::leave;
    last_reload_ = now;
    return Recovery::reload;
}

namespace {

class Lifecycle final : public WindowEvents, public PageChannel {
public:
    explicit Lifecycle(WindowBackend& backend)
        : backend_(backend), calls_([&backend](std::function<void()> work) { backend.post(std::move(work)); }) {}

    RunOutcome run(const HandlerFactory& make_handlers) {
        // One window per desktop: a second launch shows the first one's and ends.
        if (backend_.hand_over_to_running_copy()) return outcome_;
        try {
            handlers_ = make_handlers(*this);
        } catch (const std::exception& e) {
            outcome_.failure = e.what();
        }
        if (outcome_.failure.empty()) {
            if (auto error = backend_.open(*this)) outcome_.failure = *error;
            // A web view that failed while the window was being opened has asked to quit
            // already: a loop started now might never be told again.
            if (outcome_.failure.empty()) {
                *open_ = true;
                backend_.run_loop();
            }
        }
        if (!outcome_.failure.empty()) outcome_.status = 1;
        // The grace counts from here: taking the window down is part of it.
        const auto calls_must_stop_by = std::chrono::steady_clock::now() + kClosingGrace;
        // In order: the window goes first (later answers and events find no page), then
        // the running calls are stopped, then the workers are joined, then whatever they
        // handed over is run. A call that does not stop in time (one waiting on a silent
        // server) is left: the program ends without it.
        *open_ = false;
        backend_.destroy();
        if (handlers_.close && !handlers_.close(calls_must_stop_by)) {
            std::cout.flush();
            std::cerr.flush();
            std::_Exit(outcome_.status);
        }
        handlers_ = {};
        backend_.drain();
        return outcome_;
    }

    // PageChannel: from any thread.
    void send_event(const std::string& event, const std::string& payload_json) override {
        backend_.post([this, open = std::weak_ptr<bool>(open_), script = event_delivery_script(event, payload_json)] {
            const auto is_open = open.lock();
            if (is_open && *is_open) backend_.run_script(script);
        });
    }

    void request_exit() override {
        backend_.post([this, open = std::weak_ptr<bool>(open_)] {
            const auto is_open = open.lock();
            if (is_open && *is_open) backend_.quit();
        });
    }

    // WindowEvents: on the window's thread.
    void call(std::string_view name, std::string args_json, PageCalls::Answer answer) override {
        if (name == kCloseAnswerCall) {
            answer_close(args_json, std::move(answer));
            return;
        }
        if (!*open_ || !handlers_.invoke) {
            answer(false, declined_call_text(name));
            return;
        }
        Responder respond = calls_.add(std::move(answer));
        if (!handlers_.invoke(name, std::move(args_json), respond)) respond(false, declined_call_text(name));
    }

    void page_ended(PageEnd how) override {
        // The page's promises went with it: nothing waits for these answers any more, and
        // the page that comes next must not receive them.
        calls_.page_lost();
        // A page that was asked whether it may close cannot answer any more: the user's
        // request stands.
        if (closing_ != Closing::none) {
            close_now();
            return;
        }
        switch (recovery_.on_page_end(how, std::chrono::steady_clock::now())) {
            case Recovery::reload:
                backend_.reload();
                break;
            case Recovery::recreate:
                backend_.recreate();
                break;
            case Recovery::leave:
                break;
            case Recovery::end:
                failed(std::string(kBrowserEndedTwiceText));
                break;
        }
    }

    bool close_requested() override {
        if (!*open_) return true;
        // Asked again while the page has not answered or the user has not decided: the
        // user means it, and nothing may keep the window open.
        if (closing_ != Closing::none) {
            closing_ = Closing::none;
            return true;
        }
        closing_ = Closing::waiting_for_page;
        const unsigned asked = ++close_requests_;
        backend_.run_script(event_delivery_script(kCloseRequestEvent, "{}"));
        backend_.post_after(kCloseAnswerGrace, [this, open = std::weak_ptr<bool>(open_), asked] {
            const auto is_open = open.lock();
            if (is_open && *is_open && closing_ == Closing::waiting_for_page && close_requests_ == asked) close_now();
        });
        return false;
    }

    void closed() override {
        *open_ = false;
        backend_.quit();
    }

    void failed(std::string reason) override {
        if (outcome_.failure.empty()) outcome_.failure = std::move(reason);
        *open_ = false;
        backend_.quit();
    }

private:
    enum class Closing {
        none,              // no close request is open
        waiting_for_page,  // the page has been told and has kCloseAnswerGrace to answer
        asking_user,       // the page asks the user whether to close while work runs
    };

    // The page's answer to the close request (see kCloseAnswerCall).
    void answer_close(const std::string& args_json, PageCalls::Answer answer) {
        std::string what;
        try {
            const auto args = nlohmann::json::parse(args_json);
            if (args.is_object() && args.contains("answer") && args["answer"].is_string()) what = args["answer"];
        } catch (const nlohmann::json::exception&) {
        }
        if (what != "close" && what != "ask" && what != "keep") {
            answer(false, "answer must be \"close\", \"ask\" or \"keep\"");
            return;
        }
        answer(true, "null");
        if (what == "close") {
            // Also without a request: the page may close the window once the work the user
            // let finish has ended.
            if (*open_) close_now();
        } else if (what == "ask") {
            if (closing_ == Closing::waiting_for_page) closing_ = Closing::asking_user;
        } else {
            closing_ = Closing::none;
        }
    }

    void close_now() {
        closing_ = Closing::none;
        *open_ = false;
        backend_.quit();
    }

    WindowBackend& backend_;
    PageCalls calls_;
    RecoveryRule recovery_;
    CommandHandlers handlers_;
    RunOutcome outcome_;
    Closing closing_ = Closing::none;
    unsigned close_requests_ = 0;  // tells the answer time of one request from a later one's
    // True while the window is up; events and exit requests that come later are dropped.
    // Shared weakly with the work posted for them, which may run after the run is over.
    std::shared_ptr<bool> open_ = std::make_shared<bool>(false);
};

}  // namespace

RunOutcome run_window(WindowBackend& backend, const HandlerFactory& make_handlers) {
    Lifecycle lifecycle(backend);
    return lifecycle.run(make_handlers);
}

}  // namespace krl::shell
