#include "shell/page_calls.hpp"

#include <atomic>

namespace krl::shell {

PageCalls::PageCalls(Post post) : post_(std::move(post)) {}

PageCalls::~PageCalls() { waiting_->calls.clear(); }

Responder PageCalls::add(Answer answer) {
    const std::uint64_t id = ++waiting_->next;
    waiting_->calls.emplace(id, std::move(answer));
    auto answered = std::make_shared<std::atomic_flag>();
    // The responder holds the table weakly: an answer that comes after the window has
    // gone finds nothing to answer.
    return [weak = std::weak_ptr<Waiting>(waiting_), post = post_, id, answered](bool ok, const std::string& text) {
        if (answered->test_and_set()) return;  // one answer per call
        post([weak, id, ok, text] {
            const auto waiting = weak.lock();
            if (!waiting) return;
            const auto it = waiting->calls.find(id);
            if (it == waiting->calls.end()) return;  // its page has gone
            Answer answer = std::move(it->second);
            waiting->calls.erase(it);
            answer(ok, text);
        });
    };
}

void PageCalls::page_lost() {
    auto lost = std::move(waiting_->calls);
    waiting_->calls.clear();
    for (auto& [id, answer] : lost) answer(false, std::string(kPageLostText));
}

std::size_t PageCalls::waiting() const { return waiting_->calls.size(); }

}  // namespace krl::shell
