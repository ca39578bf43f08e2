#include "manager/text/unicode_text.hpp"

#include <type_traits>

namespace krl {

std::string path_text(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

namespace {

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

}  // namespace krl
