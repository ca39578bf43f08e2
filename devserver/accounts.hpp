// Accounts of the development server: sign-in codes with their limits, and the bearer
// tokens of signed-in sessions.
#pragma once
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace krl::devserver {

// A refusal the server answers with: its HTTP status and the message the page knows.
struct AuthError : std::runtime_error {
    AuthError(int status, const std::string& message) : std::runtime_error(message), status(status) {}
    int status;
};

// The plain check of an address: one "@" with something on each side, a dot inside the
// domain, no white space or control characters.
bool is_email_address(std::string_view text);

class Accounts {
public:
    using Clock = std::chrono::steady_clock;

    // With a session file, tokens survive a restart (the file holds only their digests).
    Accounts(std::chrono::seconds code_lifetime, std::filesystem::path session_file);

    struct CodeSent {
        std::string email;  // the address as the server holds it (lower case)
        std::string code;   // six digits
    };
    // A new code for the address; it replaces any earlier one. Throws AuthError.
    CodeSent send_code(const std::string& email);

    struct SignedIn {
        std::string email;
        std::string token;  // 64 hexadecimal digits
    };
    // Exchanges a code for a token. Throws AuthError.
    SignedIn verify(const std::string& email, const std::string& code);

    // The account a token signs in, or nothing.
    std::optional<std::string> account_of(const std::string& token) const;

    // Voids a token; false when it was not known.
    bool end_session(const std::string& token);

    static constexpr int kCodesPerHour = 5;
    static constexpr int kWrongTriesPerCode = 5;

private:
    struct PendingCode {
        std::string code;
        Clock::time_point expires;
        int wrong_tries = 0;
    };
    void save_sessions() const;  // with the lock held

    const std::chrono::seconds code_lifetime_;
    const std::filesystem::path session_file_;
    mutable std::mutex mutex_;
    std::map<std::string, PendingCode> codes_;                 // by address
    std::map<std::string, std::deque<Clock::time_point>> sent_; // when codes went out, by address
    std::map<std::string, std::string> sessions_;              // token digest -> address
};

}  // namespace krl::devserver
