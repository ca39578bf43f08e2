/*
 * Converts text between UTF-8 and UTF-16, puts paths into the extended form, and builds a security
 * descriptor that grants access to the current account alone. Each conversion calls the system
 * twice, first to measure and then to fill. The account's SID, read from the process token, is
 * spliced into the descriptor's text form, and a failure on that way ends up as a Windows code in
 * error_.
 */
#include "platform/windows/win_support.hpp"

#include <sddl.h>
#include <vector>

namespace krl::platform::win {

// Malformed UTF-8 does not fail: with flags 0 the system puts U+FFFD in its place. Empty input
// returns early because the call rejects a length of zero.
std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

namespace {

std::optional<std::string> to_utf8(std::wstring_view wide, DWORD flags) {
    if (wide.empty()) return std::string();
    const int size = static_cast<int>(wide.size());
    const int length = ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), size, nullptr, 0, nullptr, nullptr);
    // With WC_ERR_INVALID_CHARS an unpaired surrogate ends here; with flags 0 it becomes U+FFFD
    // instead.
    if (length <= 0) return std::nullopt;
    std::string text(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

}  // namespace

std::optional<std::string> narrow_strict(std::wstring_view wide) { return to_utf8(wide, WC_ERR_INVALID_CHARS); }

std::string narrow(std::wstring_view wide) { return to_utf8(wide, 0).value_or(std::string()); }

std::wstring extended_path(const std::filesystem::path& path) {
    std::wstring text = path.native();
    if (text.rfind(L"\\\\?\\", 0) == 0 || text.rfind(L"\\\\.\\", 0) == 0) return text;
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return text;
    // The extended form is taken literally by the system: no "." or "..", no forward slashes.
    std::wstring full = absolute.lexically_normal().make_preferred().native();
    while (full.size() > 3 && full.back() == L'\\') full.pop_back();
    // \\server\share\x becomes \\?\UNC\server\share\x; substr(2) drops the two leading
    // backslashes.
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    if (full.size() >= 2 && full[1] == L':') return L"\\\\?\\" + full;
    return text;
}

// Sets error only on failure; on success it keeps the caller's value.
std::optional<std::wstring> current_account_sid(DWORD& error) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        error = ::GetLastError();
        return std::nullopt;
    }
    Handle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    // The size covers the SID as well as the TOKEN_USER that points to it, so the buffer must
    // outlive the use of user below.
    std::vector<unsigned char> buffer(size ? size : sizeof(TOKEN_USER));
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
        error = ::GetLastError();
        return std::nullopt;
    }
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(user->User.Sid, &text)) {
        error = ::GetLastError();
        return std::nullopt;
    }
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

OwnerOnlySecurity::OwnerOnlySecurity() {
    auto sid = current_account_sid(error_);
    if (!sid) return;
    // Protected (P): nothing is inherited from the parent folder. Full access (FA) for the
    // account, passed on to files (OI) and folders (CI) created inside.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + *sid + L")";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
        error_ = ::GetLastError();
        descriptor_ = nullptr;
        return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
}

// attributes_ points to this same memory, so the object must outlive every call given its
// attributes.
OwnerOnlySecurity::~OwnerOnlySecurity() {
    if (descriptor_) ::LocalFree(descriptor_);
}

}  // namespace krl::platform::win
