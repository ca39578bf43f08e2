// The freedesktop trash: the home trash under the data folder for entries on its file
// system, and for another file system a trash in that file system's top folder, so that
// trashing stays a rename and never copies. Each trashed entry is files/<name> with
// info/<name>.trashinfo saying where it was and when it went, which file managers read to
// show and restore it.
#include "manager/system/wastebasket.hpp"

#include <cstdio>
#include <string>

#include "manager/base/settings.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace krl {

namespace {

// A trash folder that would take an entry, and the folder its "Path=" lines are written
// from (empty for absolute paths, as the home trash writes them).
struct TrashFolder {
    fs::path root;
    fs::path paths_from;
};

bool exists_following_links(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

// The data folder's trash: XDG_DATA_HOME/Trash, or ~/.local/share/Trash when that is unset,
// empty or not an absolute path (the XDG rule for every such variable).
fs::path home_trash_root() {
    if (auto data = env_path("XDG_DATA_HOME"); data && data->is_absolute()) return *data / "Trash";
    return home_dir() / ".local" / "share" / "Trash";
}

// The path as the file system holds it, every link above its last name resolved: what
// .trashinfo must name, and where the walk to the top folder starts.
std::optional<fs::path> real_location(const fs::path& entry) {
    std::error_code ec;
    const fs::path parent = fs::canonical(fs::absolute(entry, ec).parent_path(), ec);
    if (ec) return std::nullopt;
    return parent / entry.filename();
}

// The file system of the folder the path is or would be made in, links followed.
std::optional<std::uint64_t> file_system_for(fs::path folder) {
    while (!exists_following_links(folder) && folder.has_relative_path()) folder = folder.parent_path();
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    return ec ? std::nullopt : platform::file_system_of(real);
}

// Whether `folder` is a folder the entries can be added to, or can be made: then its
// nearest existing parent must let this account add entries.
bool could_hold_entries(fs::path folder) {
    std::error_code ec;
    if (exists_following_links(folder)) return fs::is_directory(folder, ec) && platform::may_change_entries(folder);
    while (!exists_following_links(folder) && folder.has_relative_path()) folder = folder.parent_path();
    return fs::is_directory(folder, ec) && platform::may_change_entries(folder);
}

// Makes (when `make`) or looks at the files/ and info/ folders of a trash folder.
bool trash_parts_ready(const fs::path& root, bool make) {
    for (const char* part : {"files", "info"}) {
        if (!make) {
            if (!could_hold_entries(root / part)) return false;
            continue;
        }
        if (platform::create_folders(root / part, true)) return false;
        if (!platform::may_change_entries(root / part)) return false;
    }
    return true;
}

// A trash of the volume's own, in its top folder, which must be this account's alone: a
// folder another account made or can change could read, swap or take what goes in.
bool own_trash_ready(const fs::path& root, bool make, const fs::path& made_in) {
    std::error_code ec;
    if (platform::entry_exists(root)) {
        if (!platform::is_own_unshared_folder(root)) return false;
    } else if (!make) {
        return fs::is_directory(made_in, ec) && platform::may_change_entries(made_in);
    } else if (platform::create_private_folder(root)) {
        return false;
    }
    // Inside a folder only this account can change, the parts cannot be someone else's
    // links; they are still checked for what they are.
    for (const char* part : {"files", "info"}) {
        if (platform::entry_exists(root / part) && !platform::is_plain_folder(root / part)) return false;
    }
    return trash_parts_ready(root, make);
}

// The trash folder that takes an entry at `real` (its real location), made when `make`:
// the home trash when it lies on the same file system; otherwise the volume's shared
// .Trash/<uid> (a sticky folder that is no link, as a shared folder must be to be safe),
// then .Trash-<uid>. Nothing when none can.
std::optional<TrashFolder> trash_for(const fs::path& real, bool make) {
    const auto device = platform::file_system_of(real);
    if (!device) return std::nullopt;

    const fs::path home = home_trash_root();
    if (file_system_for(home) == device) {
        if (trash_parts_ready(home, make)) return TrashFolder{home, {}};
        return std::nullopt;
    }

    // The top folder: the highest folder above the entry on the same file system.
    fs::path top = real.parent_path();
    while (top.has_relative_path() && platform::file_system_of(top.parent_path()) == device) top = top.parent_path();
    const std::string uid = platform::user_id();

    const fs::path shared = top / ".Trash";
    if (platform::is_sticky_plain_folder(shared) && own_trash_ready(shared / uid, make, shared))
        return TrashFolder{shared / uid, top};
    const fs::path own = top / (".Trash-" + uid);
    if (own_trash_ready(own, make, top)) return TrashFolder{own, top};
    return std::nullopt;
}

// Every byte outside the unreserved characters of URIs and "/" as %XX, as the "Path=" key
// of .trashinfo takes it.
std::string percent_encoded(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Attempts at a free name in the trash before giving up: the name itself, then with
// ".2", ".3" … after it.
constexpr int kNameAttempts = 1000;

}  // namespace

Removal removal_for(const fs::path& entry) {
    const auto real = real_location(entry);
    return real && trash_for(*real, false) ? Removal::trash : Removal::deletion;
}

std::optional<Removal> move_to_wastebasket(const fs::path& entry) {
    const auto real = real_location(entry);
    if (!real) return std::nullopt;
    const auto trash = trash_for(*real, true);
    if (!trash) return std::nullopt;
    const fs::path named = trash->paths_from.empty() ? *real : real->lexically_relative(trash->paths_from);
    const std::string info = "[Trash Info]\nPath=" + percent_encoded(named.string()) +
                             "\nDeletionDate=" + platform::local_time_now() + "\n";
    const std::string name = real->filename().string();
    for (int attempt = 1; attempt <= kNameAttempts; ++attempt) {
        const std::string taken = attempt == 1 ? name : name + "." + std::to_string(attempt);
        const fs::path info_file = trash->root / "info" / (taken + ".trashinfo");
        // The info file comes first and claims the name: another program trashing at the
        // same moment takes the next one.
        if (auto error = platform::create_new_file(info_file, info, true)) {
            if (platform::is_already_exists(error)) continue;
            return std::nullopt;
        }
        const auto moved = platform::rename_new(*real, trash->root / "files" / taken);
        if (!moved) return Removal::trash;
        std::error_code ec;
        fs::remove(info_file, ec);
        // A trashed entry without its info file holds the name: try the next one.
        if (!platform::is_already_exists(moved)) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace krl
