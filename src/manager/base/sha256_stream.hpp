// SHA-256 of bytes that come piece by piece.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "manager/base/command_error.hpp"
#include "manager/text/digest_context.hpp"
#include "manager/text/hex.hpp"

namespace krl {

// Fed with update(), read once with hex(). Throws CommandError("SHA-256 is not available")
// when OpenSSL cannot make the digest. One thread at a time.
class Sha256Stream {
public:
    Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
            throw CommandError("SHA-256 is not available");
    }
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
    // 64 lower-case hexadecimal digits.
    std::string hex() {
        std::array<std::uint8_t, 32> digest{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
        return encode_hex(digest);
    }

private:
    DigestContext ctx_;
};

}  // namespace krl
