// The page's arguments come as JSON text. Decoding must take any bytes and fail only with
// the argument error the caller is promised (never another exception, which would reach
// the page as an unexpected failure), and a release argument must read as `install` reads it.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "manager/base/release.hpp"
#include "support/catalogue_records.hpp"

namespace {

using krl::commands::ArgumentError;

// Calls the getter; an ArgumentError is an answer, anything else escapes.
template <typename Get>
void read_argument(Get&& get) {
    try {
        get();
    } catch (const ArgumentError& e) {
        if (std::string_view(e.what()).rfind("invalid arguments for command install: ", 0) != 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<nlohmann::json> object;
    read_argument([&] { object = krl::commands::decode_arguments("install", text); });
    if (!object) return 0;
    if (!object->is_object()) std::abort();
    // Decoding is a function of the text alone.
    if (krl::commands::decode_arguments("install", text) != *object) std::abort();

    const krl::commands::Args args("install", *object);
    for (const char* name : {"product", "release", "email", "code", ""}) {
        read_argument([&] { (void)args.text(name); });
        read_argument([&] {
            const auto& value = args.value(name);
            if (auto release = krl::read_release(value)) {
                auto again = krl::read_release(krl::release_to_json(*release));
                if (!again || !(*again == *release)) std::abort();
            }
        });
    }
    return 0;
}
