// The Windows side of the test support: scratch folders, the environment, child processes.
#include "support/test_support.hpp"

#include <random>
#include <stdexcept>
#include <vector>

#include <windows.h>
#include <sddl.h>

#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace krl::test {

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// Tests write environment values as bytes, as on Linux. Well-formed UTF-8 (surrogates
// included, so that saved values round-trip) becomes UTF-16 code units; every byte that is
// not part of a sequence becomes the lone surrogate U+DC00 + byte. So "\xff" in a test is
// a value that is not valid Unicode here as well.
std::wstring env_units(const std::string& bytes) {
    std::wstring units;
    const auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char lead = at(i);
        size_t extra = 0;
        char32_t cp = lead, min = 0;
        if (lead >= 0x80) {
            if ((lead & 0xE0) == 0xC0) extra = 1, cp = lead & 0x1F, min = 0x80;
            else if ((lead & 0xF0) == 0xE0) extra = 2, cp = lead & 0x0F, min = 0x800;
            else if ((lead & 0xF8) == 0xF0) extra = 3, cp = lead & 0x07, min = 0x10000;
        }
        bool ok = lead < 0x80 || (extra > 0 && i + extra < bytes.size());
        for (size_t k = 1; ok && k <= extra; ++k) {
            if ((at(i + k) & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (at(i + k) & 0x3F);
        }
        if (ok && (cp < min || cp > 0x10FFFF)) ok = false;
        if (!ok) {
            units += static_cast<wchar_t>(0xDC00 + lead);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            units += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
            units += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            units += static_cast<wchar_t>(cp);
        }
        i += extra + 1;
    }
    return units;
}

// The inverse of env_units for values read back: code units written as UTF-8, lone
// surrogates included (they come back as the same units).
std::string env_bytes(const std::wstring& units) {
    std::string bytes;
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
        krl::append_utf8(bytes, cp);
    }
    return bytes;
}

// One argument quoted so that the C runtime of the child splits it back out unchanged.
std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') quoted.append(backslashes * 2 + 1, L'\\');
        else quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

void drain(HANDLE pipe, std::string* into) {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) into->append(buffer, n);
}

}  // namespace

ScratchDir::ScratchDir() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("krl-test-" + std::to_string(random()));
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a scratch folder");
}

ScratchDir::~ScratchDir() { krl::platform::remove_tree(path_); }

void EnvGuard::remember(const std::string& name) {
    if (saved_.count(name)) return;
    const std::wstring wide = env_units(name);
    SetLastError(ERROR_SUCCESS);
    const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (size == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        saved_[name] = std::nullopt;
        return;
    }
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(wide.c_str(), value.data(), size);
    value.resize(length);
    saved_[name] = env_bytes(value);
}

EnvGuard& EnvGuard::set(const std::string& name, const std::string& value) {
    remember(name);
    SetEnvironmentVariableW(env_units(name).c_str(), env_units(value).c_str());
    return *this;
}

EnvGuard& EnvGuard::unset(const std::string& name) {
    remember(name);
    SetEnvironmentVariableW(env_units(name).c_str(), nullptr);
    return *this;
}

EnvGuard::~EnvGuard() {
    for (const auto& [name, value] : saved_)
        SetEnvironmentVariableW(env_units(name).c_str(), value ? env_units(*value).c_str() : nullptr);
}

ProcessResult run_program(const std::vector<std::string>& argv, const std::string& input) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
    if (!CreatePipe(&in_read, &in_write, &inheritable, 0) || !CreatePipe(&out_read, &out_write, &inheritable, 0) ||
        !CreatePipe(&err_read, &err_write, &inheritable, 0))
        throw std::runtime_error("CreatePipe failed");
    // The parent's ends stay in the parent.
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

    std::wstring command_line;
    for (const auto& arg : argv) {
        if (!command_line.empty()) command_line += L' ';
        command_line += quote_argument(widen(arg));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                        nullptr, nullptr, &startup, &process);
    CloseHandle(in_read);
    CloseHandle(out_write);
    CloseHandle(err_write);
    ProcessResult result;
    if (!started) {
        CloseHandle(in_write);
        CloseHandle(out_read);
        CloseHandle(err_read);
        result.status = 127;
        return result;
    }
    std::thread out_reader(drain, out_read, &result.out);
    std::thread err_reader(drain, err_read, &result.err);
    DWORD written = 0;
    if (!input.empty()) WriteFile(in_write, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
    CloseHandle(in_write);
    out_reader.join();
    err_reader.join();
    CloseHandle(out_read);
    CloseHandle(err_read);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    result.status = static_cast<int>(code);
    return result;
}

std::wstring own_account_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    LPWSTR text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

bool running_under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace krl::test
