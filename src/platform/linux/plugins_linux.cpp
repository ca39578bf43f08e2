// Folders, links and programs used by plug-in installation.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.hpp"

extern char** environ;

namespace krl::platform {

std::string_view system_display_name() { return "Linux"; }

std::filesystem::path default_vst3_root() { return "/usr/local/lib/vst3"; }

EntryKind entry_kind(const std::filesystem::path& path) {
    struct stat st {};
    // Any failure of lstat counts as nothing there, not just a missing entry.
    if (::lstat(path.c_str(), &st) != 0) return EntryKind::none;
    return S_ISLNK(st.st_mode) ? EntryKind::development_link : EntryKind::other;
}

std::optional<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    std::vector<FolderEntry> entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        EntryKind kind = EntryKind::other;
        if (entry->d_type == DT_LNK) {
            kind = EntryKind::development_link;
        } else if (entry->d_type == DT_UNKNOWN) {
            // Some file systems do not tell the kind in the listing.
            struct stat st {};
            // Asked relative to the open folder, without following links. An entry that cannot be
            // examined, such as one just removed, is left out.
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISLNK(st.st_mode)) kind = EntryKind::development_link;
        }
        entries.push_back({std::string(name), kind});
    }
    ::closedir(dir);
    return entries;
}

int create_private_folder(const std::filesystem::path& folder) {
    return ::mkdir(folder.c_str(), 0700) == 0 ? 0 : errno;
}

std::string user_id() { return std::to_string(::getuid()); }

// Starts the program, drains its output if wanted, then waits for its end. The first result field
// is the error that prevented the start, the second the exit code.
ProgramResult run_program(const std::vector<std::string>& argv, std::string* output) {
    if (argv.empty()) return {ENOENT, -1};
    std::vector<char*> args;
    // The pointers borrow the caller's strings, which outlive the call; the null added after them
    // ends the list.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        // Close-on-exec keeps the pipe's original ends out of the started program; the duplicate
        // made on descriptor 1 stays open there.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            const int err = errno;
            posix_spawn_file_actions_destroy(&actions);
            return {err, -1};
        }
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    }
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its writing end before reading, or the read would never see the end of
    // the output. Reading comes before waitpid, as a child blocked on a full pipe would never
    // exit.
    if (output) {
        ::close(pipe_fds[1]);
        if (rc == 0) {
            char buffer[4096];
            for (;;) {
                ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                output->append(buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(pipe_fds[0]);
    }
    // posix_spawnp returns its error number directly rather than through errno.
    if (rc != 0) return {rc, -1};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return {0, -1};
    }
    // A program that exits with 3 gives 3; one killed by a signal gives -1.
    return {0, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace krl::platform
