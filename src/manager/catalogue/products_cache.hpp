// The last catalogue answer, kept so that a check of an unchanged catalogue costs the server a
// 304 and a few hundred bytes instead of the whole list. It is a cache and nothing more: the
// program's one piece of state kept between commands, in the account's cache folder, where
// anything may delete it; a missing, damaged or foreign file only means the next check
// fetches the whole answer again.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "manager/account/session.hpp"

namespace krl {

struct CachedAnswer {
    std::string etag;  // the validator the server gave with it
    std::string body;
};

// The file for this server, account and sign-in (a new sign-in may see another catalogue):
// "<cache root>/kavrel-plugins-manager/products-<32 hex digits>.cache"; nothing when the
// system names no cache folder.
std::optional<std::filesystem::path> products_cache_file(const Session& session);

// The kept answer, or nothing (no file, a link, another account's file, a damaged one).
// Never fails.
std::optional<CachedAnswer> read_products_cache(const Session& session);

// Keeps the answer: written whole under a temporary name, readable by the account alone,
// then renamed over the old one. Failures are ignored (a cache that cannot be written costs
// one full answer next time). Any thread; two at once leave one of the two answers.
void write_products_cache(const Session& session, const CachedAnswer& answer);

// Removes the kept answer (a cached body that turned out unreadable). Never fails.
void forget_products_cache(const Session& session);

}  // namespace krl
