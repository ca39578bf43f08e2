// The session file reader must take any bytes without crashing, and whatever it accepts
// must survive a round trip through the file's own form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manager/account/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto session = krl::parse_session(text)) {
        auto again = krl::parse_session(krl::serialize_session(*session));
        if (!again || !(*again == *session)) std::abort();
    }
    return 0;
}
