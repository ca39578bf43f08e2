// The operating-system facilities the core uses, in sections by facility. One
// implementation per system, a file per section with the same name in linux/ and windows/
// (environment_linux.cpp beside environment_windows.cpp); those files make system calls
// and hold no rules. utf8.hpp is the one pure-code part of this layer.
//
// A call that can fail returns a std::error_code: empty on success, otherwise the
// system's own error (errno on Linux, a Win32 error on Windows), which os_error_text words.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace krl::platform {

// ---- Environment: the system's name, its variables, folders and error texts ----

// This build's platform name, as the catalogue and the manager's releases spell it.
std::string_view platform_name();

// The system's name as the program's messages write it ("Linux", "Windows").
std::string_view system_display_name();

// What names of programs end with here: ".exe" on Windows, nothing elsewhere.
std::string_view executable_suffix();

// The raw value of an environment variable as an operating-system string, or nothing
// when it is not set. An empty value is returned as an empty path.
std::optional<std::filesystem::path> env_os_value(std::string_view name);

// The value of an environment variable as UTF-8 text, or nothing when it is not set or
// is not valid Unicode.
std::optional<std::string> env_unicode_value(std::string_view name);

// The computer's own name as the system reports it, or nothing.
std::optional<std::string> host_name();

// The system's folder for temporary files.
std::filesystem::path temp_dir();

// The system-wide folder of VST3 plug-ins.
std::filesystem::path default_vst3_root();

// "<the system's message for code> (os error <code>)".
std::string os_error_text(int code);

// The same for an error the standard library reported, whichever kind of code it carries
// (on Windows some of its failures are C library codes, not the system's).
std::string os_error_text(const std::error_code& error);

// The calling thread's last system error, for a system call that the caller made itself
// (errno on Linux, GetLastError on Windows). Any thread.
std::error_code last_system_error();

// ---- Processes ----

// This process's id.
unsigned long process_id();

// True when a process with this id runs (whoever's it is), false when none does.
bool process_exists(unsigned long pid);

// The full path of the running program file, or nothing.
std::optional<std::filesystem::path> program_path();

// The numeric id of the account running the program, as text.
std::string user_id();

// How a program run ended: not started (start_error says why), or with
// its exit code (-1 when it did not exit normally).
struct ProgramResult {
    std::error_code start_error;
    int exit_code = -1;
};

// Runs a program found on PATH with the arguments (argv[0] is the program's name), without
// a console window, and waits for it. With `output`, what it writes to standard output is
// collected there.
ProgramResult run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

// Starts the program with the arguments, in a session of its own and not waited for, with
// its standard streams on the null device. Returns an empty code once the program runs, or
// the error that kept it from starting.
std::error_code start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Starts the program as start_detached does, but with its standard output on a pipe, and
// waits until it writes a line feed or ends: `first_line` gets what it wrote before that (at
// most 4 KiB, a carriage return before the line feed left out). The program goes on running
// and may write no more (nobody reads the pipe afterwards). On Windows it gets a console of
// its own without a window. Returns the error that kept it from starting, or an empty code.
// Any thread.
std::error_code start_detached_until_line(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          std::string& first_line);

// A running program that has a file of a folder loaded or open.
struct ProcessHoldingFiles {
    unsigned long pid = 0;
    std::string program;  // the program file's name ("reaper", "Ableton Live 12 Suite.exe")
};

// The other processes that have a file somewhere under `folder` mapped into memory or open:
// on Linux read from /proc/<pid>/maps and /proc/<pid>/fd of every process the account may
// look into (its own, or every one for root); on Windows asked of the Restart Manager for the
// folder's files (the first thousand). Sorted by process id; empty when none is found or the
// system cannot tell. Never fails; any thread.
std::vector<ProcessHoldingFiles> processes_holding_files_under(const std::filesystem::path& folder);

// Asks the desktop to show the address in the user's browser: starts the opener (with
// its standard streams on the null device) and does not wait for it, as it may stay as
// long as the browser does. True when the opener started.
bool open_in_default_browser(const std::string& address);

// ---- Files and folders ----

// Creates a folder and its missing parents. With owner_only, every folder this call
// creates is readable by its owner alone (0700 on Linux); otherwise everyone may read and
// search it and only its owner may change it (0755 on Linux, whatever the umask; on
// Windows it inherits its parent's rights). Returns the error, or an empty code.
std::error_code create_folders(const std::filesystem::path& folder, bool owner_only);

// Creates one folder readable by its owner alone; fails when anything already exists at
// the path, so that a name in a shared folder cannot be taken over. Returns the error, or an
// empty code.
std::error_code create_private_folder(const std::filesystem::path& folder);

// Creates one folder (its parent must exist) that everyone may read and search and only
// its owner may change, as create_folders does; fails when anything, a link included, is
// already at the path. Returns the error, or an empty code.
std::error_code create_new_folder(const std::filesystem::path& folder);

// The account's own folder for short-lived files, which no other account may use, when
// the system gives one: on Linux XDG_RUNTIME_DIR when it is set and names a folder (not a
// link) that this account owns and nobody else may enter; on Windows the temporary folder,
// which is the account's own. Nothing otherwise.
std::optional<std::filesystem::path> account_temp_dir();

// True when the entry at the path, not followed, is a folder that the account running the
// program owns and no other account may use.
bool is_own_private_folder(const std::filesystem::path& folder);

// Creates or empties a file and writes the bytes; with owner_only a newly created file
// is readable by its owner alone (0600 on Linux). Returns the error, or an empty code.
std::error_code write_file(const std::filesystem::path& file, std::string_view bytes, bool owner_only);

// Like write_file, but the file must not exist yet (an error for which is_already_exists
// holds when it does); nothing that is already there is ever overwritten.
std::error_code create_new_file(const std::filesystem::path& file, std::string_view bytes, bool owner_only);

// True when an error of these functions says that something is already at the path
// (EEXIST on Linux; ERROR_FILE_EXISTS or ERROR_ALREADY_EXISTS on Windows).
bool is_already_exists(const std::error_code& error);

// True when an error says that a file or program was not found (ENOENT on Linux;
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND on Windows).
bool is_not_found(const std::error_code& error);

// Reads a whole file into `bytes`. Returns the error, or an empty code.
std::error_code read_file(const std::filesystem::path& file, std::string& bytes);

// Whether read_regular_file accepts a link at the path: files of the account's own (the
// session) may be links, files in folders that other accounts can write may not.
enum class LinkRule { follow, refuse };

// Reads a whole regular file of at most `limit` bytes into `bytes`, without ever waiting on
// what is there. A folder, a device or a fifo is refused, and so is a longer file, before
// anything is read; with LinkRule::refuse a link at the path is refused too. Returns an
// empty code or the error: a failed call's, or for a folder "is a directory", for anything else that
// is no regular file "invalid argument", for a larger file "file too large" (on Windows a
// folder does not open, and other kinds give "bad file type").
std::error_code read_regular_file(const std::filesystem::path& file, std::size_t limit, std::string& bytes, LinkRule links);

// Reads a regular file of at most `limit` bytes from its start, handing it to `consume` in
// blocks of at most 64 KiB, from one open of the file and never past the size it had when
// it was opened, without ever waiting on what is there. What read_regular_file refuses is
// refused here, with the same errors, before anything is read. When `consume` returns
// false the reading stops with "operation canceled". Returns the error, or an empty code.
// Any thread.
std::error_code read_regular_file_blocks(const std::filesystem::path& file, std::uint64_t limit, LinkRule links,
                                         const std::function<bool(const char* data, std::size_t size)>& consume);

// read_regular_file_blocks with links refused, with the file held from its opening until
// `while_held` has returned, which runs only when the whole file was read and `consume` took
// every block. On Windows the file is opened without write or delete sharing and its folder
// without delete sharing, so that while it is held no process can write, replace, rename or
// remove it or rename its folder (each attempt fails with a sharing violation), while others
// may still read and run it. Linux has no such hold: the file is only kept open. Returns the
// first error, or what `while_held` returns. Any thread.
std::error_code read_regular_file_held(const std::filesystem::path& file, std::uint64_t limit,
                                       const std::function<bool(const char* data, std::size_t size)>& consume,
                                       const std::function<std::error_code()>& while_held);

// True when the entry at the path, not followed, is a folder that the account running the
// program owns and in which no other account may create, rename or remove entries (on
// Linux no write bit for group or others, which also holds every access-list grant of
// writing back; on Windows the account owns it). Any thread.
bool is_own_unshared_folder(const std::filesystem::path& folder);

// Renames `from` to `to` in one step, replacing what is at `to` (a link there is replaced,
// never followed). Both must lie on one file system. Returns the error, or an empty code.
// Any thread.
std::error_code replace_by_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads a file that only the computer's administrator can change, such as a policy file
// under /etc: like read_regular_file with links refused, and in addition (Linux) the open file
// must belong to root and be writable by no one else, and so must every folder above it, so
// that no other account could have put what was read there. Returns "operation not
// permitted" when someone else could change it, the failed call's error otherwise. Windows
// keeps such settings in the registry (machine_registry_values) and gives "not supported".
std::error_code read_administrator_file(const std::filesystem::path& file, std::size_t limit, std::string& bytes);

// The values of a key under HKEY_LOCAL_MACHINE (Windows), as numbers (REG_DWORD) or texts
// (REG_SZ, as UTF-8); values of other kinds are left out. Nothing when the key does not
// exist, cannot be read, or the system has no registry (Linux).
using RegistryValue = std::variant<std::uint32_t, std::string>;
std::optional<std::map<std::string, RegistryValue>> machine_registry_values(std::string_view key);

// A file written from its start: created (mode 0666 less the umask on Linux), or emptied
// when it exists. Every call returns the system's error or an empty code; the destructor closes
// a file still open and ignores errors.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    std::error_code open(const std::filesystem::path& file);
    std::error_code write(const void* data, std::size_t size);  // all the bytes, or an error
    std::error_code close();
    bool is_open() const { return handle_ >= 0; }
private:
    long long handle_ = -1;
};

// Copies one regular file's data (and on Windows its attributes) to `to`, which must not
// exist yet: nothing already at `to`, a link included, is followed or overwritten. A link,
// a folder or a special file at `from` is refused. Returns the error, or an empty code.
std::error_code copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes `to` (which must not exist yet) a link with the same target text as the link
// `from`: a link is copied as a link, never as what it points to. Returns the error, or an empty code.
std::error_code copy_link(const std::filesystem::path& from, const std::filesystem::path& to);

// An exclusive advisory lock held through a lock file, released by unlock(), by the
// destructor, or by the system when the process ends (so a lock file left behind never
// blocks anyone). Two holders exclude each other whether they are two processes or two
// threads of one process.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Opens the lock file (creating it for the owner alone, never following a link; it must
    // be a regular file) and waits until no other holder has it. Returns the error, or an empty code.
    std::error_code lock(const std::filesystem::path& file);
    void unlock();

private:
    long long handle_ = -1;
};

// Lets the owner run the file. Returns the error, or an empty code.
std::error_code make_owner_executable(const std::filesystem::path& file);

// Removes the entry at the path and, when it is a folder, everything in it. A link (on
// Windows any reparse point: a junction, a symbolic link) is removed as a link, and the
// walk never enters what it points to. Nothing at the path is success. Returns the
// first failure's error, or an empty code.
std::error_code remove_tree(const std::filesystem::path& path);

// ---- The desktop's wastebasket ----

// The file system (on Windows the volume) that holds the entry at the path, a link itself
// and not what it leads to, as a number that two entries share exactly when they lie on
// one file system; nothing when the entry cannot be looked at. Any thread.
std::optional<std::uint64_t> file_system_of(const std::filesystem::path& path);

// True when the account running the program may add and remove entries in the folder:
// on Linux write and search rights as the system checks them for this process; on Windows,
// where only the shell's file operation uses the answer, a folder that is not read-only.
// Any thread.
bool may_change_entries(const std::filesystem::path& folder);

// True when the entry at the path, not followed, is a folder with the sticky bit (Linux;
// always false on Windows, which has none). Any thread.
bool is_sticky_plain_folder(const std::filesystem::path& folder);

// The local wall-clock time now, as "YYYY-MM-DDThh:mm:ss". Any thread.
std::string local_time_now();

// True when the volume that holds the path keeps a Recycle Bin (Windows: the shell answers
// for the volume's root; never on Linux). Any thread.
bool has_recycle_bin(const std::filesystem::path& path);

// How many items the Recycle Bin of the volume that holds the path keeps, as the shell
// counts them; nothing when it cannot tell (and always on Linux). Any thread.
std::optional<std::uint64_t> recycle_bin_items(const std::filesystem::path& path);

// Moves the file or folder at the path (a link as a link) to the Recycle Bin through the
// shell's file operation with undo, asking nothing on the screen. Returns the error, or an
// empty code; on Linux always "not supported". A volume without a Recycle Bin would have the
// shell delete the entry for good, so ask has_recycle_bin first. Any thread.
std::error_code move_to_recycle_bin(const std::filesystem::path& path);

// ---- Placing a folder tree under its final name ----

// Renames `from` to `to` (one file system or volume) in one step, failing with an error for
// which is_already_exists holds when anything, a link included, is at `to` already; nothing
// at `to` is ever replaced. Returns the error, or an empty code. Any thread.
std::error_code rename_new(const std::filesystem::path& from, const std::filesystem::path& to);

// Exchanges the entries at two paths of one file system in one step, so that neither name
// is ever without an entry, even if the process dies or the power fails (renameat2 with
// RENAME_EXCHANGE on Linux). Where the system or the file system has no such step (always on
// Windows: it exchanges no folders), nothing changes and is_not_supported holds for the
// error. Returns the error, or an empty code. Any thread.
std::error_code exchange_entries(const std::filesystem::path& first, const std::filesystem::path& second);

// True when an error of exchange_entries says that the step is not offered here.
bool is_not_supported(const std::error_code& error);

// Starts writing a file's data to the disk without waiting for it (sync_file_range on
// Linux), so that a later flush_tree finds most of it written already; the disk works while
// the program goes on unpacking. Nothing on Windows. Errors are ignored: it only helps.
// Any thread.
void start_writeback(const std::filesystem::path& file);

// Writes a file's data to the disk and waits until it is there (sync_file_range on Linux;
// the names and sizes are left to flush_tree's one flush), so that a thread of its own can
// take that wait off the one that writes the files. Nothing on Windows, where flush_tree
// flushes each file. Errors are ignored: flush_tree is what vouches. Any thread.
void write_back_and_wait(const std::filesystem::path& file);

// Sets the modification time of the entry at the path (a folder too; a link is not
// followed) to now. Returns the error, or an empty code. Any thread.
std::error_code set_modified_now(const std::filesystem::path& path);

// Writes every file and folder of the tree (links are not followed) through to the disk
// and waits until they are there, so that a power cut cannot leave it with empty or short
// files once a rename made it current. On Windows the files' data is flushed; the file
// system keeps the folders' names in its journal. Returns the first failure's error, or an
// empty code. Any thread.
std::error_code flush_tree(const std::filesystem::path& tree);

// Writes the names in a folder through to the disk (after a rename in it), so that the
// rename survives a power cut. Nothing to do on Windows (the file system's journal holds
// them). Returns the error, or an empty code. Any thread.
std::error_code flush_folder(const std::filesystem::path& folder);

// Gives every entry of a tree just moved or copied into its folder the rights that the
// folder hands to what is made in it, as if each entry had been created there: on Linux
// the folder's default access list becomes the access list of every folder and file
// (folders keep it as their own default list too; files get execute rights only when
// their mode has them), on Windows the inherited entries of the folder replace the tree's
// own. A folder that hands no rights of its own leaves the tree as it is. Links are
// neither followed nor changed. Returns the first failure's error, or an empty code. Any
// thread.
std::error_code take_folder_rights(const std::filesystem::path& tree);

// Held while the bundles in one plug-in folder are changed, by every account that may change
// them: another holder, in any process of any account, waits until it is released. On
// Linux the lock is the folder's own (flock on the folder, which any account that may read
// it can take); on Windows a named mutex of the whole computer, named after the folder's
// path. The system releases it when the process ends. The folder must exist.
class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // Waits until no other holder has the folder. Returns the error, or an empty code.
    std::error_code lock(const std::filesystem::path& folder);
    void unlock();

private:
    long long handle_ = -1;
};

// ---- Links and what is at a path ----

// True when an entry of any kind, a link included (even one that leads nowhere), is at
// the path; the entry itself is looked at, never what it points to.
bool entry_exists(const std::filesystem::path& path);

// True when the entry at the path, not followed, is a link: a symbolic link (on Windows
// also a junction, or any other reparse point that names another entry).
bool is_link(const std::filesystem::path& path);

// True when the entry at the path is a folder and not a link to one.
bool is_plain_folder(const std::filesystem::path& path);

// The full path of what the path finally names, every link followed; nothing when that
// cannot be reached (a link that leads nowhere, a missing entry).
std::optional<std::filesystem::path> final_path(const std::filesystem::path& path);

// What is at a path, not following a link there: nothing, a link standing in for a
// plug-in build (a symbolic link; on Windows also a junction), or anything else.
enum class EntryKind { none, development_link, other };
EntryKind entry_kind(const std::filesystem::path& path);

// Every entry of a folder with its kind (links not followed), in no particular order;
// nothing when the folder cannot be read.
struct FolderEntry {
    std::string name;
    EntryKind kind;
};
std::optional<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder);

// ---- Console ----

// The program's command-line arguments as UTF-8, its own name first. On Windows they are
// read from the wide command line, so that no character is lost to the code page;
// elsewhere they are argv as given.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Makes the standard streams carry bytes unchanged (no line-end translation on Windows,
// where consoles also show UTF-8 then). Call once at the start of a console program.
void prepare_standard_streams();

// Runs `handler` once, on a thread of its own, when the user interrupts the console
// program (Ctrl-C) or the system asks it to end (SIGTERM on Linux; closing the console,
// logging off or shutting down on Windows); from then on such requests are ignored.
// Programs this one starts do not inherit the handling. Call once, at the start.
void on_interrupt(std::function<void()> handler);

// True when standard error is a terminal or a console, where a progress bar can redraw its
// line. Any thread.
bool standard_error_is_terminal();

// True when a message written after an interrupt must first end the line the user's ^C (or
// a progress bar) left open: standard error is a terminal on Linux. False on Windows, where
// the console starts the message where it stands. Any thread.
bool interrupt_leaves_line_open();

// Writes the text to standard error as it is. A windowed Windows program, which has no
// standard streams of its own, writes to the console it was started from, if any, and a
// console there takes the text as Unicode. Errors are ignored: there is nowhere left to
// tell. Any thread.
void write_standard_error(std::string_view text);

// ---- Unicode (ICU on Linux, the system's own support on Windows) ----

// The text in the form the system's wide-character calls take (UTF-16 on Windows, UTF-32 on
// Linux): an ill-formed UTF-8 sequence becomes U+FFFD. Any thread.
std::wstring wide_text(std::string_view utf8);

// Wide text (as wide_text makes it) back to UTF-8; an unpaired surrogate or a value that is
// no character becomes U+FFFD. Any thread.
std::string utf8_from_wide(std::wstring_view wide);

// Full Unicode lower-casing of UTF-8 text (one character may become several),
// language-neutral; ill-formed input is read as next_code_point reads it.
std::string lower_case(std::string_view text);

// True for a character with the Alphabetic property or a numeric general category.
bool is_letter_or_digit(char32_t c);

}  // namespace krl::platform
