#include "manager/text/json_reading.hpp"

#include <string>
#include <vector>

namespace krl {
namespace {

const std::string kRepeatMark = "\xff" "repeated";

// Builds the value from the parser's events, as the ordinary parser does (a repeated
// member's last value wins), and marks each object that held a repeat. Inserting a member
// tells whether its name was already there, so the check costs nothing extra.
class MarkingBuilder {
public:
    using json = nlohmann::json;

    explicit MarkingBuilder(json& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(json::number_integer_t value) { return put(value); }
    bool number_unsigned(json::number_unsigned_t value) { return put(value); }
    bool number_float(json::number_float_t value, const json::string_t&) { return put(value); }
    bool string(json::string_t& value) { return put(std::move(value)); }
    bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }

    bool start_object(std::size_t) {
        stack_.push_back({place(json::object()), false});
        return true;
    }
    bool key(json::string_t& name) {
        auto& members = stack_.back().value->get_ref<json::object_t&>();
        auto [it, inserted] = members.try_emplace(std::move(name));
        if (!inserted) stack_.back().repeated = true;
        member_ = &it->second;
        return true;
    }
    bool end_object() {
        if (stack_.back().repeated) (*stack_.back().value)[kRepeatMark] = true;
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        stack_.push_back({place(json::array()), false});
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        rethrow_parse_failure(error);
    }

private:
    struct Frame {
        json* value;
        bool repeated;
    };

    template <typename Value>
    bool put(Value&& value) {
        place(json(std::forward<Value>(value)));
        return true;
    }

    json* place(json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json* parent = stack_.back().value;
        if (parent->is_array()) {
            auto& elements = parent->get_ref<json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    json& root_;
    std::vector<Frame> stack_;
    json* member_ = nullptr;
};

}  // namespace

nlohmann::json parse_json_marking_repeats(std::string_view text) {
    nlohmann::json value;
    MarkingBuilder builder(value);
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    return value;
}

void rethrow_parse_failure(const nlohmann::detail::exception& error) {
    if (auto* syntax = dynamic_cast<const nlohmann::json::parse_error*>(&error)) throw *syntax;
    if (auto* range = dynamic_cast<const nlohmann::json::out_of_range*>(&error)) throw *range;
    throw nlohmann::json::parse_error::create(101, 0, error.what(), nullptr);
}

bool has_repeated_members(const nlohmann::json& value) {
    return value.is_object() && value.contains(kRepeatMark);
}

}  // namespace krl
