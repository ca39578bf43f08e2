// Pieces the Win32 files of the platform layer share: UTF-8 and UTF-16 conversions, a
// handle that closes itself, the extended-length form of a path, and security
// attributes that let only the current account in.
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_error.hpp"

namespace krl::platform::win {

// The calling thread's last Win32 error as a std::error_code.
inline std::error_code last_system_error() { return system_error(static_cast<int>(::GetLastError())); }

// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8, or nothing when the text holds an unpaired surrogate.
std::optional<std::string> narrow_strict(std::wstring_view wide);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view wide);

// A kernel handle closed when it goes out of scope.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = other.release();
        }
        return *this;
    }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (valid()) ::CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

// The path in the form that lifts the 260-character limit ("\\?\C:\..." or
// "\\?\UNC\server\share\..."), made absolute and with backslashes. Paths already in a
// device form are left as they are.
std::wstring extended_path(const std::filesystem::path& path);

// Security attributes whose descriptor grants full control to the current account alone
// and inherits nothing from the parent; the counterpart of mode 0700/0600.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity();
    ~OwnerOnlySecurity();
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
    // Null when the descriptor could not be built; error() then says why.
    SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }
    PSECURITY_DESCRIPTOR descriptor() const { return descriptor_; }
    DWORD error() const { return error_; }

private:
    SECURITY_ATTRIBUTES attributes_{};
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    DWORD error_ = 0;
};

// The security identifier of the account running the process ("S-1-5-21-..."), or
// nothing with the error in `error`.
std::optional<std::wstring> current_account_sid(DWORD& error);

}  // namespace krl::platform::win
