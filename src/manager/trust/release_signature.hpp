// The signature of a manager release: what is signed, how it is signed and how it is
// checked. The program's self-update and the vendor's signing tool both use this file,
// so the two can never disagree about the message.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krl {

// An Ed25519 key in its raw 32-byte form (the private seed or the public point).
using UpdateKey = std::array<std::uint8_t, 32>;

struct UpdateKeyPair {
    UpdateKey private_key;
    UpdateKey public_key;
};

// The 13-character context label at the start of every signed message (a build setting).
std::string_view update_label();

// The public key built into this program (a build setting). Releases are checked with it
// unless a valid key is given for one run through the environment.
const UpdateKey& stored_update_key();

// label + version + ":" + platform + ":" + sha256 in lower case, with no line break.
std::string update_message(std::string_view label, std::string_view version, std::string_view platform,
                           std::string_view sha256);

// The signature of the message as 128 lower-case hexadecimal digits. Throws CommandError
// when the crypto library fails.
std::string sign_update(const UpdateKey& private_key, std::string_view message);

// True only when the signature text, stripped of surrounding Unicode white space, is
// exactly 128 hexadecimal digits (either case), the key is a point of the curve and the
// signature is a valid Ed25519 signature (RFC 8032) of the message under that key.
bool verify_update(const UpdateKey& public_key, std::string_view signature_text, std::string_view message);

// A fresh key pair from the system's random source. Throws CommandError on failure.
UpdateKeyPair generate_update_key_pair();

// The public key that belongs to a private key. Throws CommandError on failure.
UpdateKey public_key_of(const UpdateKey& private_key);

// A key written as exactly 64 hexadecimal digits, after removing surrounding Unicode white
// space; nothing for any other text.
std::optional<UpdateKey> update_key_from_text(std::string_view text);

// The text without the Unicode white space (White_Space property) at either end. Text that
// is not valid UTF-8 at an end is left as it is there.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace krl
