// Unpacking on Windows: the system's own tar (bsdtar, shipped with Windows 10 and later),
// which by itself refuses absolute names, ".." steps and writing through links. A link it
// unpacks (it may, with the right to make them) must still lead somewhere inside the stage.
#include "manager/install/unpack.hpp"

#include "manager/base/settings.hpp"
#include "manager/elevation/elevation.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace krl {

namespace {

namespace fs = std::filesystem;

// The folder named by SystemRoot (C:\Windows when it is not set or empty) with
// System32\tar.exe appended.
fs::path system_tar() {
    const fs::path root = env_path("SystemRoot").value_or(fs::path(L"C:\\Windows"));
    return root / L"System32" / L"tar.exe";
}

bool is_inside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// Walks the stage without entering links: every link must reach an entry inside it.
bool every_link_stays_inside(const fs::path& folder, const fs::path& stage) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
        if (ec) return false;
        const fs::path entry = it->path();
        if (platform::is_link(entry)) {
            const auto resolved = platform::final_path(entry);
            if (!resolved || !is_inside(*resolved, stage)) return false;
        } else if (platform::is_plain_folder(entry) && !every_link_stays_inside(entry, stage)) {
            return false;
        }
    }
    return !ec;
}

}  // namespace

bool unpack_archive(const fs::path& archive, const fs::path& stage, std::error_code&) {
    // tar reports no cause that could be told apart from its other failures.
    return unpack_archive(archive, stage);
}

bool unpack_archive(const fs::path& archive, const fs::path& stage) {
    // tar's own output is not shown anywhere, so it is not collected.
    const auto result =
        platform::run_program({path_text(system_tar()), "-xf", path_text(archive), "-C", path_text(stage)});
    if (result.start_error || result.exit_code != 0) return false;
    const auto real_stage = platform::final_path(stage);
    return real_stage && every_link_stays_inside(stage, *real_stage);
}

}  // namespace krl
