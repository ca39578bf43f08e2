// Release archives come from the network. Each input is unpacked as an archive into a
// fresh stage, a few folders deep in a fresh scratch folder under the temporary folder;
// afterwards nothing beside the stage may have changed (a canary file and its folders stay
// as they were, no new entry anywhere), no file in the stage may share the canary's data,
// and when the unpacking reports success every link in the stage must stay inside it.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "manager/install/unpack.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCanaryText = "canary: must never change or be linked";

void write(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every path below the folder, links not followed, except those below `skip`.
std::set<fs::path> listing(const fs::path& folder, const fs::path& skip) {
    std::set<fs::path> paths;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        paths.insert(it->path());
        if (it->path() == skip) it.disable_recursion_pending();
    }
    return paths;
}

bool inside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
        if (p == path.end() || *p != *f) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A few kilobytes can unpack to gigabytes; past this size a write fails (EFBIG) and the
    // unpacking with it, instead of filling the disk while fuzzing.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 << 20, 64 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string pattern = (fs::temp_directory_path() / "krl-fuzz-unpack-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    const fs::path root = fs::canonical(pattern);
    // Escapes of up to four steps land in folders this harness watches.
    const fs::path deep = root / "a" / "b" / "c";
    const fs::path stage = deep / "stage";
    fs::create_directories(stage);
    fs::permissions(stage, fs::perms::owner_all);
    const fs::path canary = root / "a" / "canary";
    write(canary, kCanaryText);
    const fs::path archive = root / "release.zip";
    write(archive, std::string_view(reinterpret_cast<const char*>(data), size));
    const auto before = listing(root, stage);
    struct stat canary_before {};
    if (lstat(canary.c_str(), &canary_before) != 0) std::abort();

    const bool ok = !krl::unpack_archive(archive, stage);

    if (listing(root, stage) != before) std::abort();
    struct stat canary_after {};
    if (lstat(canary.c_str(), &canary_after) != 0 || canary_after.st_nlink != 1 ||
        canary_after.st_ino != canary_before.st_ino || read(canary) != kCanaryText)
        std::abort();
    if (read(archive) != std::string_view(reinterpret_cast<const char*>(data), size)) std::abort();
    std::error_code ec;
    for (fs::recursive_directory_iterator it(stage, ec), end; it != end; it.increment(ec)) {
        if (ec) break;
        if (it->is_symlink(ec)) {
            if (ok) {
                const auto resolved = fs::weakly_canonical(it->path(), ec);
                if (ec || !inside(resolved, stage)) std::abort();
            }
        } else if (it->is_regular_file(ec) && it->file_size(ec) == kCanaryText.size() && read(it->path()) == kCanaryText) {
            std::abort();  // the canary's data came through a link or a read of the disk
        }
    }
    // Unpacked folders may lack the owner's rights when unpacking stopped half-way.
    for (fs::recursive_directory_iterator it(stage, ec), end; it != end; it.increment(ec)) {
        if (ec) break;
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root, ec);
    if (ec) std::abort();
    return 0;
}
