// The page's calls that wait for their answers, so that an answer reaches the page that
// asked and no other. When the page goes (its web process ended, the web view was made
// again), every call still waiting is answered at once with an error, and the answers
// that come later from the workers are dropped: a page loaded since then numbers its own
// calls afresh and must never receive another page's answer under one of its numbers.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace krl::shell {

// The error text of a call whose page went before the command answered.
inline constexpr std::string_view kPageLostText = "the window's page stopped before the command answered";

class PageCalls {
public:
    // How a backend answers one call of its page; run once, on the window's thread.
    using Answer = std::function<void(bool ok, const std::string& text)>;
    // Runs work on the window's thread; any thread, never waits.
    using Post = std::function<void(std::function<void()>)>;

    explicit PageCalls(Post post);
    // Calls still waiting are dropped unanswered: the window has gone.
    ~PageCalls();
    PageCalls(const PageCalls&) = delete;
    PageCalls& operator=(const PageCalls&) = delete;

    // Registers a call of the current page and returns the responder to hand to the
    // command side: its first use (on any thread) carries the answer over to the window's
    // thread and to `answer`, if the call is still waiting then. Window's thread only.
    Responder add(Answer answer);

    // The current page has gone: every call still waiting is answered with
    // kPageLostText, in the order they came. Window's thread only.
    void page_lost();

    // How many calls wait for an answer. Window's thread only.
    std::size_t waiting() const;

private:
    struct Waiting {
        std::map<std::uint64_t, Answer> calls;
        std::uint64_t next = 0;
    };
    std::shared_ptr<Waiting> waiting_ = std::make_shared<Waiting>();
    Post post_;
};

}  // namespace krl::shell
