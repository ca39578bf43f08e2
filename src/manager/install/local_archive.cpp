#include "manager/install/local_archive.hpp"

#include <openssl/evp.h>
#include <span>

#include "manager/base/command_error.hpp"
#include "manager/text/digest_context.hpp"
#include "manager/text/hex.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace krl {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void unreadable(const fs::path& archive, const std::string& why) {
    throw CommandError("cannot read " + path_text(archive) + ": " + why);
}

// The file to open: the entry itself, or what a link there names when that lies in the same
// folder. The entry is opened without following a link in either case, so a link put at the
// name after this look is refused, not followed.
fs::path file_to_open(const fs::path& archive) {
    if (!platform::is_link(archive)) return archive;
    const auto target = platform::final_path(archive);
    const auto folder = platform::final_path(archive.parent_path().empty() ? fs::path(".") : archive.parent_path());
    if (!target || !folder || target->parent_path() != *folder) unreadable(archive, "it is a link out of its folder");
    return *target;
}

}  // namespace

std::string read_local_archive(const fs::path& archive, const std::optional<fs::path>& copy) {
    const fs::path file = file_to_open(archive);
    DigestContext digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) unreadable(archive, "no digest");
    platform::OutputFile out;
    if (copy) {
        if (auto error = out.open(*copy)) throw CommandError(platform::os_error_text(error));
    }
    std::error_code write_error;
    const auto error = platform::read_regular_file_blocks(
        file, kMaxLocalArchiveBytes, platform::LinkRule::refuse, [&](const char* data, std::size_t size) {
            if (EVP_DigestUpdate(digest.get(), data, size) != 1) return false;
            if (copy) write_error = out.write(data, size);
            return !write_error;
        });
    if (copy && !write_error) write_error = out.close();
    if (error || write_error) {
        if (copy) {
            (void)out.close();
            platform::remove_tree(*copy);
        }
        if (write_error) throw CommandError(platform::os_error_text(write_error));
        unreadable(archive, platform::os_error_text(error));
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.get(), value, &length) != 1) unreadable(archive, "no digest");
    return encode_hex(std::span<const std::uint8_t>(value, length));
}

}  // namespace krl
