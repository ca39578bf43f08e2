#include "manager/text/unicode_text.hpp"

#include <type_traits>

namespace krl {

namespace {

// Names are bytes on Linux and UTF-16 on Windows; only the branch of this system's string
// type is compiled.
template <class Native>
bool is_exact_unicode(const Native& native) {
    if constexpr (std::is_same_v<typename Native::value_type, char>) {
        return is_valid_utf8(native);
    } else {
        for (std::size_t i = 0; i < native.size(); ++i) {
            const auto unit = static_cast<char16_t>(native[i]);
            if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < native.size() &&
                static_cast<char16_t>(native[i + 1]) >= 0xDC00 && static_cast<char16_t>(native[i + 1]) < 0xE000) {
                ++i;
            } else if (unit >= 0xD800 && unit < 0xE000) {
                return false;
            }
        }
        return true;
    }
}

// Names are bytes on Linux and UTF-16 on Windows; only the branch of this system's string
// type is compiled.
template <class Native>
std::string native_text_lossy(const Native& native) {
    if constexpr (std::is_same_v<typename Native::value_type, char>) {
        return utf8_or_replaced(native);
    } else {
        // An unpaired surrogate becomes U+FFFD on the way to UTF-8.
        return utf8_of(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
    }
}

}  // namespace

std::string path_text_lossy(const std::filesystem::path& path) { return native_text_lossy(path.native()); }

namespace {

// Bytes stay bytes; UTF-16 becomes UTF-8, an unpaired surrogate U+FFFD.
template <class Native>
std::string native_text(const Native& native) {
    if constexpr (std::is_same_v<typename Native::value_type, char>) return native;
    else return native_text_lossy(native);
}

template <class Char>
std::filesystem::path path_of_utf8(std::string_view text) {
    if constexpr (std::is_same_v<Char, char>) {
        return std::filesystem::path(std::string(text));
    } else {
        // Read as UTF-8 by the program's own decoder (libstdc++ would throw for ill-formed bytes).
        const auto units = utf16_of(text);
        return std::filesystem::path(std::wstring(units.begin(), units.end()));
    }
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
    // libstdc++ throws "Cannot convert character sequence" for an unpaired surrogate; such a
    // name (NTFS allows it) must still be shown in an error text.
    return native_text(path.native());
}

std::optional<std::string> exact_path_text(const std::filesystem::path& path) {
    if (!is_exact_unicode(path.native())) return std::nullopt;
    return path_text(path);
}

std::filesystem::path utf8_path(std::string_view text) {
    return path_of_utf8<std::filesystem::path::value_type>(text);
}

}  // namespace krl
