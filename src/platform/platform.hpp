// The operating-system facilities the core uses. One implementation per system
// (linux/, windows/); the files behind this header make system calls and hold no rules.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace krl::platform {

// This build's platform name, as the catalogue and the manager's releases spell it.
std::string_view platform_name();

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

// This process's id.
unsigned long process_id();

// The full path of the running program file, or nothing.
std::optional<std::filesystem::path> program_path();

// "<the system's message for code> (os error <code>)".
std::string os_error_text(int code);

// The same for an error the standard library reported, whichever kind of code it carries
// (on Windows some of its failures are C library codes, not the system's).
std::string os_error_text(const std::error_code& error);

// Creates a folder and its missing parents. With owner_only, every folder this call
// creates is readable by its owner alone (0700 on Linux). Returns 0 or the error code.
int create_folders(const std::filesystem::path& folder, bool owner_only);

// Creates or empties a file and writes the bytes; with owner_only a newly created file
// is readable by its owner alone (0600 on Linux). Returns 0 or the error code.
int write_file(const std::filesystem::path& file, std::string_view bytes, bool owner_only);

// The program's command-line arguments as UTF-8, its own name first. On Windows they are
// read from the wide command line, so that no character is lost to the code page;
// elsewhere they are argv as given.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Makes the standard streams carry bytes unchanged (no line-end translation on Windows,
// where consoles also show UTF-8 then). Call once at the start of a console program.
void prepare_standard_streams();

// Removes the entry at the path and, when it is a folder, everything in it. A link (on
// Windows any reparse point: a junction, a symbolic link) is removed as a link, and the
// walk never enters what it points to. Nothing at the path is success. Returns 0 or the
// error code of the first failure.
int remove_tree(const std::filesystem::path& path);

// Copies one file's data (and on Windows its attributes) to `to`, replacing a file there;
// a link is copied as what it points to. Returns 0 or the error code.
int copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace krl::platform
