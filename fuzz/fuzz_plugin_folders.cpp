// The installed version is read from files inside a bundle that anyone may have written:
// Contents/Info.plist (XML or binary property list) and, when that does not read as a
// property list, the "Version" of Contents/Resources/moduleinfo.json. The input is written
// as both files of a bundle in a scratch folder; whatever it holds, the version found must
// be valid UTF-8, and when the input is no property list it must be the moduleinfo answer.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <plist/plist.h>
#include <string>
#include <string_view>

#include "manager/install/plugin_folders.hpp"
#include "platform/utf8.hpp"

namespace {

namespace fs = std::filesystem;

struct ScratchBundle {
    fs::path root;
    fs::path bundle;
    ScratchBundle() {
        std::string pattern = (fs::temp_directory_path() / "krl-fuzz-bundle-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        root = pattern;
        bundle = root / "probe.vst3";
        fs::create_directories(bundle / "Contents" / "Resources");
    }
    ~ScratchBundle() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

const ScratchBundle& scratch() {
    static ScratchBundle bundle;  // one per process, removed at exit
    return bundle;
}

void write(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

bool reads_as_property_list(std::string_view bytes) {
    if (bytes.empty()) return false;
    plist_t parsed = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
    if (!parsed) return false;
    plist_free(parsed);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const auto scanned = krl::scan_moduleinfo_version(bytes);
    if (scanned) {
        if (scanned->find('"') != std::string::npos || bytes.find(*scanned) == std::string_view::npos) std::abort();
    }

    const auto& bundle = scratch().bundle;
    write(bundle / "Contents" / "Info.plist", bytes);
    write(bundle / "Contents" / "Resources" / "moduleinfo.json", bytes);
    const auto version = krl::bundle_version(bundle);
    if (version && !krl::is_valid_utf8(*version)) std::abort();
    if (!reads_as_property_list(bytes)) {
        const auto expected = krl::is_valid_utf8(bytes) ? scanned : std::nullopt;
        if (version != expected) std::abort();
    }
    return 0;
}
