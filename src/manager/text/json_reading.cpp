/*
 * Reads JSON through the parser's events with two handlers that share the depth limit and the way
 * failures are thrown. MarkingBuilder builds the whole value and marks objects with repeats;
 * PathReader only counts nesting and keeps at most one text. Both throw from their parse_error
 * event, so the entry functions need not look at what sax_parse returns: coming back from it means
 * that the text was valid.
 */
#include "manager/text/json_reading.hpp"

#include <string>
#include <vector>

namespace krl {
namespace {

// The default dump of nlohmann::json throws on a string that is not UTF-8, so a marked object
// cannot be written out with this member still in it.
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
        if (stack_.size() >= kMaxJsonDepth) throw_too_deep();
        stack_.push_back({place(json::object()), false});
        return true;
    }
    // try_emplace leaves an existing member alone and gives its place, so the value that follows
    // overwrites the old one. {"a":1,"a":2} ends as a = 2 plus the mark.
    bool key(json::string_t& name) {
        auto& members = stack_.back().value->get_ref<json::object_t&>();
        auto [it, inserted] = members.try_emplace(std::move(name));
        if (!inserted) stack_.back().repeated = true;
        // Stays valid until the value arrives, because that value is the very next event and
        // nothing is inserted in between.
        member_ = &it->second;
        return true;
    }
    bool end_object() {
        if (stack_.back().repeated) (*stack_.back().value)[kRepeatMark] = true;
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (stack_.size() >= kMaxJsonDepth) throw_too_deep();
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
    // An open container. `value` points into the tree under root_; it stays valid because a parent
    // array gets no new element, and so cannot move its elements, while one of them is still open.
    struct Frame {
        json* value;
        bool repeated;
    };

    template <typename Value>
    bool put(Value&& value) {
        place(json(std::forward<Value>(value)));
        return true;
    }

    // Puts a value where the parser now stands: the root, the end of the open array, or the member
    // named by the last key. Gives its address there, which start_object and start_array keep for
    // their frame.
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

// Follows the nesting only, for check_json_text and read_text_at. Of the `depth_` open
// containers the first `on_path_` lie on the wanted path: the root object, then each object
// that is the value of the path's next member in the one before.
class PathReader {
public:
    using json = nlohmann::json;

    // Copies the views but not their characters, which must outlive the reader.
    explicit PathReader(std::initializer_list<std::string_view> path) : path_(path.begin(), path.end()) {}

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(json::number_integer_t) { return value(); }
    bool number_unsigned(json::number_unsigned_t) { return value(); }
    bool number_float(json::number_float_t, const json::string_t&) { return value(); }
    bool binary(json::binary_t&) { return value(); }
    bool string(json::string_t& text) {
        // on_path_ equal to the path's size means that the object holding the last step is open,
        // and pending_ that its key has just been read.
        if (pending_ && on_path_ == path_.size()) found_ = std::move(text);
        return value();
    }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& name) {
        // Equal counts mean that the innermost container is itself on the path; on_path_ >= 1
        // guards the index, as on_path_ stays 0 for an empty path or an array at the root. With
        // the path "detail", "message", the root object makes both counts 1, so the name is
        // compared with path_[0]; inside "detail" both are 2 and path_[1] is next.
        pending_ = on_path_ == depth_ && on_path_ >= 1 && on_path_ <= path_.size() && name == path_[on_path_ - 1];
        // A later member of the same name replaces whatever an earlier one held.
        if (pending_) found_.reset();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        rethrow_parse_failure(error);
    }

    std::optional<std::string> found() && { return std::move(found_); }

private:
    bool value() {
        pending_ = false;
        return true;
    }
    // An object joins the path as the root or as the value of a matched key that is not the last
    // step. Anything else raises depth_ alone, so keys inside it cannot match until it closes.
    bool open(bool object) {
        if (depth_ >= kMaxJsonDepth) throw_too_deep();
        const bool on_path = object && !path_.empty() &&
                             (depth_ == 0 || (pending_ && on_path_ == depth_ && on_path_ < path_.size()));
        ++depth_;
        if (on_path) ++on_path_;
        pending_ = false;
        return true;
    }
    bool close() {
        // Compared before depth_ drops: the counts are equal only when the container now closing
        // is on the path.
        if (on_path_ == depth_) --on_path_;
        --depth_;
        pending_ = false;
        return true;
    }

    std::vector<std::string_view> path_;
    std::size_t depth_ = 0;
    std::size_t on_path_ = 0;
    bool pending_ = false;
    std::optional<std::string> found_;
};

}  // namespace

void throw_too_deep() {
    // The 0 stands for no known position, which leaves the byte offset out of the message.
    throw nlohmann::json::parse_error::create(
        101, 0, "syntax error: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
}

void check_json_text(std::string_view text) {
    PathReader reader({});
    nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
}

std::optional<std::string> read_text_at(std::string_view text, std::initializer_list<std::string_view> path) {
    PathReader reader(path);
    nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    return std::move(reader).found();
}

nlohmann::json parse_json_marking_repeats(std::string_view text) {
    nlohmann::json value;
    MarkingBuilder builder(value);
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    return value;
}

// Each throw copies the exception under the type found by the cast; throwing `error` itself would
// keep only its base class. A failure of another type becomes a parse_error with the same message.
void rethrow_parse_failure(const nlohmann::detail::exception& error) {
    if (auto* syntax = dynamic_cast<const nlohmann::json::parse_error*>(&error)) throw *syntax;
    if (auto* range = dynamic_cast<const nlohmann::json::out_of_range*>(&error)) throw *range;
    throw nlohmann::json::parse_error::create(101, 0, error.what(), nullptr);
}

// Looks at this object alone; a repeat in a nested object marks that one, so each level needs its
// own call.
bool has_repeated_members(const nlohmann::json& value) {
    return value.is_object() && value.contains(kRepeatMark);
}

}  // namespace krl
