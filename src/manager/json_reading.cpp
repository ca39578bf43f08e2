#include "json_reading.hpp"

#include <set>
#include <string>
#include <vector>

namespace krl {
namespace {
const std::string kRepeatMark = "\xff" "repeated";
}

nlohmann::json parse_json_marking_repeats(std::string_view text) {
    struct Frame {
        std::set<std::string> names;
        bool repeated = false;
    };
    std::vector<Frame> frames;
    auto callback = [&frames](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
        case E::object_start:
            frames.emplace_back();
            break;
        case E::key:
            if (!frames.back().names.insert(parsed.get<std::string>()).second) frames.back().repeated = true;
            break;
        case E::object_end:
            if (frames.back().repeated) parsed[kRepeatMark] = true;
            frames.pop_back();
            break;
        default:
            break;
        }
        return true;
    };
    return nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
}

bool has_repeated_members(const nlohmann::json& value) {
    return value.is_object() && value.contains(kRepeatMark);
}

}  // namespace krl
