// OpenSSL's message-digest context, freed with its owner.
#pragma once
#include <memory>
#include <openssl/evp.h>

namespace krl {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

}  // namespace krl
