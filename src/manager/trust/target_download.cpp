#include "manager/trust/target_download.hpp"

#include <cctype>
#include <fstream>
#include <sstream>

#include "manager/base/command_error.hpp"
#include "manager/trust/metadata_fetch.hpp"
#include "platform/platform.hpp"

namespace krl::trust {

std::string target_file_name(std::string_view path) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '.' || c == '_' || c == '~' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    // "." and ".." would name the folder or its parent.
    if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
    return out;
}

std::filesystem::path download_target(const Targets& targets, bool consistent, const std::string& path,
                                      const std::string& base_url, const std::filesystem::path& folder) {
    const auto listed = targets.targets.find(path);
    if (listed == targets.targets.end()) throw TrustError(TrustFailure::invalid, "the targets do not list " + path);
    const TargetFile& file = listed->second;
    const auto kept = folder / target_file_name(path);
    {
        std::ifstream in(kept, std::ios::binary);
        if (in) {
            std::ostringstream bytes;
            bytes << in.rdbuf();
            if (length_and_hashes_match(bytes.str(), file.length, file.hashes)) return kept;
        }
    }
    std::string remote = path;
    if (consistent) {
        const auto sha256 = file.hashes.find("sha256");
        const std::string prefix = sha256 != file.hashes.end() ? sha256->second : file.hashes.begin()->second;
        const auto slash = remote.rfind('/');
        remote.insert(slash == std::string::npos ? 0 : slash + 1, prefix + ".");
    }
    std::string base = base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const auto bytes = http_fetch(base + "/" + remote, file.length);
    if (!bytes) throw TrustError(TrustFailure::unavailable, "the server has no " + remote);
    if (!length_and_hashes_match(*bytes, file.length, file.hashes))
        throw TrustError(TrustFailure::invalid, path + " differs from its signed length or hashes");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto temporary = folder / (target_file_name(path) + ".part");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
        out.close();
        if (!out) throw CommandError("cannot write " + temporary.string());
    }
    std::filesystem::rename(temporary, kept, ec);
    if (ec) throw CommandError(platform::os_error_text(ec));
    return kept;
}

}  // namespace krl::trust
