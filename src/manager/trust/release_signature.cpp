#include "manager/trust/release_signature.hpp"

#include <algorithm>
#include <memory>
#include <openssl/evp.h>

#include "manager/base/command_error.hpp"
#include "manager/text/digest_context.hpp"
#include "manager/text/hex.hpp"
#include "platform/utf8.hpp"

#ifndef KRL_UPDATE_LABEL
#error "KRL_UPDATE_LABEL must be defined by the build"
#endif
#ifndef KRL_UPDATE_PUBLIC_KEY
#error "KRL_UPDATE_PUBLIC_KEY must be defined by the build"
#endif

namespace krl {
namespace {

constexpr std::string_view kLabel = KRL_UPDATE_LABEL;
static_assert(kLabel.size() == 13 && kLabel.back() == ':', "the update label is 13 characters ending in a colon");

constexpr bool is_key_text(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (hex_value(c) < 0) return false;
    return true;
}

constexpr std::string_view kStoredKeyText = KRL_UPDATE_PUBLIC_KEY;
static_assert(is_key_text(kStoredKeyText), "the stored update key is 64 hexadecimal digits");

constexpr UpdateKey key_from_valid_text(std::string_view text) {
    UpdateKey key{};
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
    return key;
}

constexpr UpdateKey kStoredKey = key_from_valid_text(kStoredKeyText);

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

Pkey private_pkey(const UpdateKey& private_key) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), private_key.size()));
    if (!key) throw CommandError("cannot use the signing key (the crypto library refused it)");
    return key;
}

UpdateKey raw_public_key(EVP_PKEY* key) {
    UpdateKey out{};
    size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != out.size())
        throw CommandError("cannot read the public key (the crypto library failed)");
    return out;
}

// Decodes one strictly valid UTF-8 sequence that starts at `pos`; gives its length or 0.
// The well-formed character at `pos` and its length in bytes, or 0 when none starts there.
size_t utf8_at(std::string_view text, size_t pos, char32_t& cp) {
    const size_t length = utf8_sequence_length(text, pos);
    if (length != 0) cp = next_code_point(text, pos);
    return length;
}

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

std::string_view update_label() { return kLabel; }

const UpdateKey& stored_update_key() { return kStoredKey; }

std::string update_message(std::string_view label, std::string_view version, std::string_view platform,
                           std::string_view sha256) {
    std::string message;
    message.reserve(label.size() + version.size() + platform.size() + sha256.size() + 2);
    message.append(label).append(version).append(":").append(platform).append(":");
    for (char c : sha256) message.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return message;
}

std::string sign_update(const UpdateKey& private_key, std::string_view message) {
    Pkey key = private_pkey(private_key);
    DigestContext ctx(EVP_MD_CTX_new());
    std::array<std::uint8_t, 64> signature{};
    size_t length = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        length != signature.size())
        throw CommandError("cannot sign the release (the crypto library failed)");
    return encode_hex(signature);
}

bool verify_update(const UpdateKey& public_key, std::string_view signature_text, std::string_view message) {
    std::string_view text = trim_unicode_space(signature_text);
    if (text.size() != 128) return false;
    auto signature = decode_hex(text);
    if (!signature) return false;
    // OpenSSL decodes the point during verification and refuses a key that is not on the curve.
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    if (!key) return false;
    DigestContext ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

UpdateKeyPair generate_update_key_pair() {
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        throw CommandError("cannot make a key pair (the crypto library failed)");
    Pkey key(raw);
    UpdateKeyPair pair{};
    size_t length = pair.private_key.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), pair.private_key.data(), &length) != 1 ||
        length != pair.private_key.size())
        throw CommandError("cannot read the private key (the crypto library failed)");
    pair.public_key = raw_public_key(key.get());
    return pair;
}

UpdateKey public_key_of(const UpdateKey& private_key) { return raw_public_key(private_pkey(private_key).get()); }

std::optional<UpdateKey> update_key_from_text(std::string_view text) {
    std::string_view trimmed = trim_unicode_space(text);
    if (trimmed.size() != 64) return std::nullopt;
    auto bytes = decode_hex(trimmed);
    if (!bytes) return std::nullopt;
    UpdateKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::string_view trim_unicode_space(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        char32_t cp = 0;
        size_t length = utf8_at(text, start, cp);
        if (length == 0 || !is_unicode_space(cp)) break;
        start += length;
    }
    size_t end = text.size();
    while (end > start) {
        // Step back to the first byte of the last sequence (at most four bytes long).
        size_t first = end - 1;
        while (first > start && end - first < 4 && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80)
            --first;
        char32_t cp = 0;
        if (utf8_at(text, first, cp) != end - first || !is_unicode_space(cp)) break;
        end = first;
    }
    return text.substr(start, end - start);
}

}  // namespace krl
