#include "manager/elevation/elevation.hpp"

#include <cstdint>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <vector>

#include "manager/base/closing.hpp"
#include "manager/base/command_error.hpp"
#include "manager/elevation/elevated_scripts.hpp"
#include "platform/platform.hpp"

namespace krl {
namespace {

// Decodes one UTF-8 sequence at `i`, advancing it; a malformed one gives U+FFFD and
// skips one byte.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    int extra = 0;
    char32_t cp = 0, min = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + static_cast<std::size_t>(extra) >= text.size()) {  // cut short
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += extra + 1;
    return cp;
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string ps_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string encode_command(std::string_view text) {
    std::vector<unsigned char> units;
    units.reserve(text.size() * 2);
    const auto put = [&units](char16_t unit) {
        units.push_back(static_cast<unsigned char>(unit & 0xFF));
        units.push_back(static_cast<unsigned char>(unit >> 8));
    };
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = next_code_point(text, i);
        if (cp >= 0x10000) {
            put(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            put(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            put(static_cast<char16_t>(cp));
        }
    }
    std::string encoded(4 * ((units.size() + 2) / 3), '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), units.data(),
                                       static_cast<int>(units.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

namespace {

bool on_windows() { return platform::platform_name() == "windows"; }

}  // namespace

std::string unpredictable_name_part() {
    std::uint8_t bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw CommandError("the system gave no random numbers");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

bool can_write(const std::filesystem::path& folder) {
    if (platform::create_folders(folder, false) != 0) return false;
    // A new file under a name nobody can guess, made exclusively: a link or anything else
    // someone put at a name is never followed or emptied, and cannot fail the test.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto probe =
            folder / (".kavrel-write-test-" + std::to_string(platform::process_id()) + "-" + unpredictable_name_part());
        const int rc = platform::create_new_file(probe, "", false);
        if (platform::is_already_exists(rc)) continue;
        if (rc == 0) {
            std::error_code ignored;
            std::filesystem::remove(probe, ignored);
        }
        return rc == 0;
    }
    return false;
}

std::error_code copy_tree(const std::filesystem::path& source, const std::filesystem::path& target) {
    namespace fs = std::filesystem;
    const auto system_error = [](int rc) { return std::error_code(rc, std::system_category()); };
    // Every entry of the copy is made afresh, so that nothing found at a name (such as a link
    // another account put there) is followed or written through.
    if (int rc = platform::create_folders(target.parent_path(), false)) return system_error(rc);
    if (int rc = platform::create_new_folder(target)) return system_error(rc);
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto counterpart = target / it->path().filename();
        if (platform::is_plain_folder(it->path())) {
            if (auto failed = copy_tree(it->path(), counterpart)) return failed;
        } else if (platform::is_link(it->path())) {
            // The unpacking let only links that stay inside the bundle through: copied as
            // links, they point inside the copy, whatever the file system.
            if (int rc = platform::copy_link(it->path(), counterpart)) return system_error(rc);
        } else if (int rc = platform::copy_file(it->path(), counterpart)) {
            return system_error(rc);
        }
    }
    return ec;
}

std::string elevation_refused_text(const std::filesystem::path& folder) {
    return std::string(platform::system_display_name()) + " did not let the plug-in into " + path_text(folder) +
           " (administrator rights not given, or a DAW holds the plug-in: close it and try again)";
}

std::string no_elevation_text(std::string_view program, const std::filesystem::path& folder) {
    return "no way to ask for administrator rights was found (" + std::string(program) + " is not installed): " +
           path_text(folder) + " stays as it is";
}

void run_elevated(const std::vector<std::string>& command_line, const std::filesystem::path& folder) {
    const auto result = platform::run_program(command_line);
    // No prompt was shown: saying that the user refused would send them looking for one.
    if (platform::is_not_found(result.start_error)) throw CommandError(no_elevation_text(command_line.at(0), folder));
    if (result.start_error != 0 || result.exit_code != 0) throw CommandError(elevation_refused_text(folder));
}

std::string account_id() {
    if (!on_windows()) return platform::user_id();
    std::string output;
    const auto result = platform::run_program({"whoami.exe", "/user", "/fo", "csv", "/nh"}, &output);
    if (result.start_error != 0) throw CommandError(platform::os_error_text(result.start_error));
    auto sid = read_whoami_sid(output);
    if (!sid) throw CommandError("cannot tell this Windows account (whoami)");
    return *sid;
}

void grant_folder(const std::filesystem::path& folder, std::string_view account) {
    const auto root = gathering_root(folder);
    if (on_windows()) run_elevated(powershell_command_line(powershell_grant_script(folder, account)), root);
    else run_elevated(pkexec_command_line(sh_grant_script(folder, account)), root);
}

void place_bundle_elevated(const std::filesystem::path& bundle, const std::filesystem::path& source,
                           const std::filesystem::path& aside) {
    const auto folder = bundle.parent_path();
    if (on_windows()) run_elevated(powershell_command_line(powershell_copy_script(bundle, folder, source)), folder);
    else run_elevated(pkexec_command_line(sh_place_script(bundle, folder, source, aside)), folder);
}

void remove_bundle(const std::filesystem::path& bundle) {
    const auto folder = bundle.parent_path();
    if (can_write(folder)) {
        const ExitHold removing;  // a half-removed bundle is no plug-in: the exit waits
        // A link is removed as a link; the walk never enters what it points to.
        if (int rc = platform::remove_tree(bundle))
            throw CommandError("cannot remove " + path_text(bundle) + ": " + platform::os_error_text(rc));
        return;
    }
    if (on_windows()) run_elevated(powershell_command_line(powershell_remove_script(bundle)), folder);
    else run_elevated(pkexec_command_line(sh_remove_script(bundle)), folder);
}

}  // namespace krl
