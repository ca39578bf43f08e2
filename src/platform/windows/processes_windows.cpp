// This process and other programs: started, waited for or left to run.
#include "platform/platform.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/windows/win_support.hpp"

#include <restartmanager.h>

namespace krl::platform {

using win::Handle;

unsigned long process_id() { return ::GetCurrentProcessId(); }

bool process_exists(unsigned long pid) {
    if (pid == 0 || pid > 0xFFFFFFFFul) return false;
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    // A process of another account may refuse the query: it is there all the same.
    if (!process.get()) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD status = 0;
    return ::GetExitCodeProcess(process.get(), &status) && status == STILL_ACTIVE;
}

std::optional<std::filesystem::path> program_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::string user_id() {
    DWORD error = 0;
    auto sid = win::current_account_sid(error);
    return sid ? win::narrow(*sid) : std::string();
}

namespace {

// One argument written so that the C runtime of the child (CommandLineToArgvW's rules)
// splits it back out unchanged: quoted when it holds blanks or quotes or is empty, with
// backslashes doubled only where a quote follows them.
std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

std::wstring command_line_of(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const auto& arg : argv) {
        if (!line.empty()) line += L' ';
        line += quote_argument(win::widen(arg));
    }
    return line;
}

// The null device, inheritable, for the standard streams a child does not share with us.
Handle open_null(bool for_writing) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return Handle(::CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, OPEN_EXISTING, 0, nullptr));
}

// Starts the child with exactly the three handles given as its standard streams. Only
// those handles are passed on, so a pipe made for one child never leaks into another
// started at the same time by another command (which would keep its reader waiting).
DWORD start_child(const std::vector<std::string>& argv, HANDLE in, HANDLE out, HANDLE err, DWORD flags,
                  PROCESS_INFORMATION& process) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return ::GetLastError();
    HANDLE handles[3] = {in, out, err};
    DWORD count = 3;
    if (out == err) count = 2;  // a handle may appear once only
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                     nullptr, nullptr)) {
        const DWORD error = ::GetLastError();
        ::DeleteProcThreadAttributeList(attributes);
        return error;
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    startup.lpAttributeList = attributes;
    std::wstring line = command_line_of(argv);
    // No application name: the system finds argv[0] by its own search order.
    const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                          flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                                          nullptr, &startup.StartupInfo, &process);
    const DWORD error = started ? 0 : ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    return error;
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, std::string* output) {
    if (argv.empty()) return {system_error(ERROR_FILE_NOT_FOUND), -1};
    Handle null_in = open_null(false);
    Handle null_out = open_null(true);
    if (!null_in.valid() || !null_out.valid()) return {win::last_system_error(), -1};

    Handle read_end, write_end;
    if (output) {
        HANDLE r = nullptr, w = nullptr;
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (!::CreatePipe(&r, &w, &inheritable, 0)) return {win::last_system_error(), -1};
        read_end.reset(r);
        write_end.reset(w);
        ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    }
    PROCESS_INFORMATION info{};
    const DWORD error = start_child(argv, null_in.get(), output ? write_end.get() : null_out.get(), null_out.get(),
                                    CREATE_NO_WINDOW, info);
    write_end.reset();  // only the child writes now: the reader sees the end when it exits
    if (error) return {system_error(static_cast<int>(error)), -1};
    Handle process(info.hProcess), thread(info.hThread);

    if (output) {
        char buffer[4096];
        DWORD n = 0;
        while (::ReadFile(read_end.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) output->append(buffer, n);
    }
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return {{}, -1};
    return {{}, static_cast<int>(code)};
}

namespace {

// The program's path as UTF-8, then the arguments.
std::vector<std::string> argv_of(const std::filesystem::path& program, const std::vector<std::string>& args) {
    const auto text = program.u8string();
    std::vector<std::string> argv = {std::string(text.begin(), text.end())};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

std::error_code start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
    const auto argv = argv_of(program, args);
    Handle null_in = open_null(false);
    Handle null_out = open_null(true);
    if (!null_in.valid() || !null_out.valid()) return win::last_system_error();
    PROCESS_INFORMATION info{};
    // Its own process group and no console of ours: it lives on after the program ends.
    const DWORD error = start_child(argv, null_in.get(), null_out.get(), null_out.get(),
                                    DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, info);
    if (error) return system_error(static_cast<int>(error));
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return {};
}

std::error_code start_detached_until_line(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          std::string& first_line) {
    first_line.clear();
    const auto argv = argv_of(program, args);
    Handle null_in = open_null(false);
    Handle null_out = open_null(true);
    if (!null_in.valid() || !null_out.valid()) return win::last_system_error();
    HANDLE r = nullptr, w = nullptr;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(&r, &w, &inheritable, 0)) return win::last_system_error();
    Handle read_end(r), write_end(w);
    ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    PROCESS_INFORMATION info{};
    // A console of its own that shows no window (a console program such as PowerShell needs
    // one) and a process group of its own: it lives on after this program ends.
    const DWORD error = start_child(argv, null_in.get(), write_end.get(), null_out.get(),
                                    CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, info);
    write_end.reset();  // only the child writes now: its end closes the pipe
    if (error) return system_error(static_cast<int>(error));
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    constexpr std::size_t kMostLine = 4096;
    char c = 0;
    DWORD n = 0;
    while (first_line.size() < kMostLine && ::ReadFile(read_end.get(), &c, 1, &n, nullptr) && n == 1 && c != '\n')
        first_line += c;
    if (!first_line.empty() && first_line.back() == '\r') first_line.pop_back();
    return {};
}

bool open_in_default_browser(const std::string& address) {
    // url.dll's handler gives the address to the user's default browser. It is not waited
    // for: only a failure to start it is reported.
    Handle null_in = open_null(false);
    Handle null_out = open_null(true);
    if (!null_in.valid() || !null_out.valid()) return false;
    // By its full path in the system folder: a bare name is searched for in the current
    // folder first.
    wchar_t system[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    const std::string rundll32 = win::narrow(std::wstring_view(system, length)) + "\\rundll32.exe";
    PROCESS_INFORMATION info{};
    if (start_child({rundll32, "url.dll,FileProtocolHandler", address}, null_in.get(), null_out.get(),
                    null_out.get(), CREATE_NO_WINDOW, info) != 0)
        return false;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return true;
}

std::vector<ProcessHoldingFiles> processes_holding_files_under(const std::filesystem::path& folder) {
    std::vector<ProcessHoldingFiles> found;
    std::vector<std::wstring> files;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::none, ec), end;
         !ec && it != end && files.size() < 1000; it.increment(ec)) {
        if (it->is_regular_file(ec)) files.push_back(it->path().wstring());
    }
    if (files.empty()) return found;
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (RmStartSession(&session, 0, key) != ERROR_SUCCESS) return found;
    std::vector<LPCWSTR> names;
    for (const auto& f : files) names.push_back(f.c_str());
    if (RmRegisterResources(session, static_cast<UINT>(names.size()), names.data(), 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
        UINT needed = 0, count = 0;
        DWORD reasons = 0;
        std::vector<RM_PROCESS_INFO> info;
        DWORD result = ERROR_MORE_DATA;
        for (int attempt = 0; attempt < 4 && result == ERROR_MORE_DATA; ++attempt) {
            info.resize(needed);
            count = needed;
            result = RmGetList(session, &needed, &count, info.empty() ? nullptr : info.data(), &reasons);
        }
        if (result == ERROR_SUCCESS) {
            const auto self = GetCurrentProcessId();
            for (UINT i = 0; i < count; ++i) {
                if (info[i].Process.dwProcessId == self) continue;
                found.push_back({info[i].Process.dwProcessId, win::narrow(info[i].strAppName)});
            }
        }
    }
    RmEndSession(session);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return found;
}

}  // namespace krl::platform
