#include "manager/catalogue/products_cache.hpp"

#include <openssl/evp.h>

#include "manager/elevation/elevation.hpp"
#include "manager/network/server_client.hpp"
#include "manager/system/system_rules.hpp"
#include "manager/text/hex.hpp"
#include "platform/platform.hpp"

namespace krl {
namespace {

namespace fs = std::filesystem;

// The first line of every cache file: a file of another layout or version is not read.
constexpr std::string_view kMagic = "krl-products-cache-1\n";

std::string key_of(const Session& session) {
    const std::string material = session.server + "\n" + session.email + "\n" + session.token;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(material.data(), material.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    return encode_hex(std::span<const std::uint8_t>(digest, 16));
}

}  // namespace

std::optional<fs::path> products_cache_file(const Session& session) {
    const auto root = system_rules::account_cache_root();
    const auto key = key_of(session);
    if (!root || key.empty()) return std::nullopt;
    return *root / "kavrel-plugins-manager" / ("products-" + key + ".cache");
}

std::optional<CachedAnswer> read_products_cache(const Session& session) {
    const auto file = products_cache_file(session);
    if (!file) return std::nullopt;
    std::string bytes;
    if (platform::read_regular_file(*file, kMaxAnswerBytes + 1024, bytes, platform::LinkRule::refuse)) return std::nullopt;
    if (!bytes.starts_with(kMagic)) return std::nullopt;
    const auto end_of_etag = bytes.find('\n', kMagic.size());
    if (end_of_etag == std::string::npos || end_of_etag == kMagic.size()) return std::nullopt;
    CachedAnswer answer;
    answer.etag = bytes.substr(kMagic.size(), end_of_etag - kMagic.size());
    answer.body = bytes.substr(end_of_etag + 1);
    return answer;
}

void write_products_cache(const Session& session, const CachedAnswer& answer) {
    const auto file = products_cache_file(session);
    if (!file || answer.etag.empty() || answer.etag.find('\n') != std::string::npos) return;
    if (platform::create_folders(file->parent_path(), true)) return;
    const fs::path temporary = file->parent_path() / (".products-" + unpredictable_name_part() + ".tmp");
    std::string bytes(kMagic);
    bytes += answer.etag;
    bytes += '\n';
    bytes += answer.body;
    if (platform::create_new_file(temporary, bytes, true)) return;
    std::error_code ec;
    fs::rename(temporary, *file, ec);
    if (ec) platform::remove_tree(temporary);
}

void forget_products_cache(const Session& session) {
    if (const auto file = products_cache_file(session)) platform::remove_tree(*file);
}

}  // namespace krl
