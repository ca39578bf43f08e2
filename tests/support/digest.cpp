#include "support/digest.hpp"

#include <openssl/evp.h>

#include "manager/text/hex.hpp"

namespace krl::test {

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return krl::encode_hex(std::span<const std::uint8_t>(digest, length));
}

std::string sha512_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha512(), nullptr);
    return krl::encode_hex(std::span<const std::uint8_t>(digest, length));
}

}  // namespace krl::test
