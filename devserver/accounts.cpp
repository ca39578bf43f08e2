/*
 * Issues six-digit sign-in codes, exchanges a right code for a random bearer token, and maps
 * tokens back to addresses. send_code stores a code under the lower-cased address, verify consumes
 * it and opens a session, and account_of and end_session look the session up by the token's
 * digest. One mutex guards the three maps they share. Codes and send times live in memory alone,
 * while sessions are written to the session file, when one is set, after each change.
 */
#include "accounts.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "bundle_archive.hpp"
#include "manager/text/hex.hpp"
#include "manager/trust/release_signature.hpp"
#include "platform/platform.hpp"

namespace krl::devserver {
namespace {

constexpr const char* kNoValidCode = "no valid code: ask for a new one";
constexpr const char* kWrongCode = "wrong code";
constexpr const char* kTooManyWrong = "too many wrong codes: ask for a new one";
constexpr const char* kTooManyCodes = "too many codes: try again in an hour";
constexpr const char* kNotAnAddress = "not an e-mail address";

// Throws when OpenSSL reports failure, so a code or token is never made from the zero-filled
// array.
template <size_t N>
std::array<std::uint8_t, N> random_bytes() {
    std::array<std::uint8_t, N> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("the random source failed");
    return bytes;
}

// Six decimal digits, every value equally likely.
std::string six_digits() {
    constexpr std::uint32_t kLimit = 4294000000u;  // the largest multiple of 10^6 below 2^32
    for (;;) {
        auto bytes = random_bytes<4>();
        std::uint32_t value = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
                              static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
        // Values from kLimit up are drawn again; keeping them would make the remainders 0 to
        // 967295 slightly likelier than the rest.
        if (value >= kLimit) continue;
        char text[8];
        // The padding keeps leading zeros: bytes 00 0F 42 47 give 1000007, remainder 7, text
        // "000007".
        std::snprintf(text, sizeof text, "%06u", value % 1000000u);
        return text;
    }
}

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// CRYPTO_memcmp needs equal lengths, hence the size test first; its time does not show where the
// texts differ.
bool same_text(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool is_email_address(std::string_view text) {
    if (text.size() > 254) return false;
    // The unsigned type matters: as signed values, bytes from 0x80 up would be negative and count
    // as control characters.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return false;
    auto at = text.find('@');
    if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return false;
    std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
    if (local.empty() || domain.empty()) return false;
    auto dot = domain.find('.');
    return dot != std::string_view::npos && domain.front() != '.' && domain.back() != '.';
}

Accounts::Accounts(std::chrono::seconds code_lifetime, std::filesystem::path session_file)
    : code_lifetime_(code_lifetime), session_file_(std::move(session_file)) {
    if (session_file_.empty()) return;
    std::ifstream in(session_file_);
    if (!in) return;
    // With exceptions off, bad JSON yields a discarded value, which is no object, so the server
    // starts with no sessions.
    auto stored = nlohmann::json::parse(in, nullptr, false);
    if (!stored.is_object()) return;
    for (const auto& [digest, email] : stored.items())
        if (email.is_string()) sessions_[digest] = email.get<std::string>();
}

Accounts::CodeSent Accounts::send_code(const std::string& email) {
    if (!is_email_address(email)) throw AuthError(400, kNotAnAddress);
    const std::string address = lower_ascii(email);
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    // A sliding window of send times: after codes at minutes 0, 10, 20, 30 and 40, a request at
    // minute 50 is refused and one at minute 60 passes. Refused requests are not recorded.
    auto& sent = sent_[address];
    while (!sent.empty() && now - sent.front() >= std::chrono::hours(1)) sent.pop_front();
    if (sent.size() >= static_cast<size_t>(kCodesPerHour)) throw AuthError(429, kTooManyCodes);
    sent.push_back(now);
    PendingCode pending{six_digits(), now + code_lifetime_, 0};
    // Replacing the entry also sets its count of wrong tries back to 0.
    codes_[address] = pending;
    return {address, pending.code};
}

Accounts::SignedIn Accounts::verify(const std::string& email, const std::string& code) {
    const std::string address = lower_ascii(email);
    std::lock_guard lock(mutex_);
    auto it = codes_.find(address);
    if (it == codes_.end()) throw AuthError(400, kNoValidCode);
    if (Clock::now() >= it->second.expires) {
        codes_.erase(it);
        throw AuthError(400, kNoValidCode);
    }
    PendingCode& pending = it->second;
    // A used-up code stays in the map until it expires or is replaced, so even the right digits
    // are refused here.
    if (pending.wrong_tries >= kWrongTriesPerCode) throw AuthError(429, kTooManyWrong);
    if (!same_text(code, pending.code)) {
        // The try that uses up the last chance already says so, rather than one more "wrong code".
        if (++pending.wrong_tries >= kWrongTriesPerCode) throw AuthError(429, kTooManyWrong);
        throw AuthError(400, kWrongCode);
    }
    // Erased before the token is made, so a code works once; pending dangles from here on.
    codes_.erase(it);
    auto token = encode_hex(random_bytes<32>());
    sessions_[sha256_hex(token)] = address;
    save_sessions();
    return {address, token};
}

std::optional<std::string> Accounts::account_of(const std::string& token) const {
    if (token.empty()) return std::nullopt;
    const std::string digest = sha256_hex(token);
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(digest);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
}

bool Accounts::end_session(const std::string& token) {
    const std::string digest = sha256_hex(token);
    std::lock_guard lock(mutex_);
    // The file is rewritten only when a session was really removed.
    if (sessions_.erase(digest) == 0) return false;
    save_sessions();
    return true;
}

void Accounts::save_sessions() const {
    if (session_file_.empty()) return;
    nlohmann::json stored = nlohmann::json::object();
    for (const auto& [digest, email] : sessions_) stored[digest] = email;
    // Written beside and renamed over, so a crash never leaves half a file; owner-only,
    // because it tells who is signed in.
    const auto temp = std::filesystem::path(session_file_.string() + ".new");
    if (platform::write_file(temp, stored.dump() + "\n", true)) return;
    std::error_code ignored;
    std::filesystem::rename(temp, session_file_, ignored);
}

}  // namespace krl::devserver
