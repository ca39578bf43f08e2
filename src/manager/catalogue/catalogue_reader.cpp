#include "manager/catalogue/catalogue_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <simdjson.h>
#include <string>
#include <type_traits>
#include <variant>

#include "manager/text/json_reading.hpp"

namespace krl {
namespace {

using json = nlohmann::json;

// The member names of one object, to tell whether one came twice. Names are kept in one
// block with a hash each, and sorted only at the end, and only when the answer matters:
// near-linear time, and memory of about the names' own length and 16 bytes a name, however
// many members a hostile object holds.
class MemberNames {
public:
    void add(std::string_view name) {
        if (bytes_.size() + name.size() > std::numeric_limits<std::uint32_t>::max()) {
            overflow_ = true;  // four gigabytes of names: no release anyone publishes
            return;
        }
        names_.push_back({std::hash<std::string_view>{}(name), static_cast<std::uint32_t>(bytes_.size()),
                          static_cast<std::uint32_t>(name.size())});
        bytes_.append(name);
    }
    // Empty again, keeping the memory for the next object's names.
    void clear() {
        bytes_.clear();
        names_.clear();
        overflow_ = false;
    }
    bool has_repeat() {
        if (overflow_) return true;
        const auto text = [this](const Name& n) { return std::string_view(bytes_).substr(n.offset, n.length); };
        std::sort(names_.begin(), names_.end(), [&](const Name& a, const Name& b) {
            return a.hash != b.hash ? a.hash < b.hash : text(a) < text(b);
        });
        return std::adjacent_find(names_.begin(), names_.end(), [&](const Name& a, const Name& b) {
                   return a.hash == b.hash && text(a) == text(b);
               }) != names_.end();
    }

private:
    struct Name {
        std::size_t hash;
        std::uint32_t offset;
        std::uint32_t length;
    };
    std::string bytes_;
    std::vector<Name> names_;
    bool overflow_ = false;
};

// Follows the parser's events with a stack of the containers it is in, keeping only what
// the catalogue needs and stepping over everything else. Each product goes to the sink as
// soon as it is complete, so no more than one is held.
class CatalogueReader {
public:
    CatalogueReader(std::string_view platform, const CatalogueSink& sink, bool root_is_product)
        : platform_(platform), sink_(sink), root_is_product_(root_is_product) {}

    bool null() { return scalar(Value::other); }
    bool boolean(bool) { return scalar(Value::other); }
    bool number_integer(json::number_integer_t v) {
        integer_ = v;
        return scalar(Value::signed_integer);
    }
    bool number_unsigned(json::number_unsigned_t v) {
        unsigned_ = v;
        return scalar(Value::unsigned_integer);
    }
    bool number_float(json::number_float_t, const json::string_t&) { return scalar(Value::other); }
    bool string(json::string_t& v) { return string(std::string_view(v)); }
    bool string(std::string_view v) {
        text_ = v;
        return scalar(Value::text);
    }
    bool binary(json::binary_t&) { return scalar(Value::other); }

    bool start_object(std::size_t) {
        if (stack_.size() >= kMaxJsonDepth) throw_too_deep();
        const Kind opened = place_container(/*object=*/true);
        stack_.push_back({opened, Member::other});
        if (opened == Kind::product) start_product();
        if (opened == Kind::release) release_.reset();
        return true;
    }
    bool start_array(std::size_t) {
        if (stack_.size() >= kMaxJsonDepth) throw_too_deep();
        stack_.push_back({place_container(/*object=*/false), Member::other});
        return true;
    }
    bool key(json::string_t& name) { return key(std::string_view(name)); }
    bool key(std::string_view name) {
        Frame& frame = stack_.back();
        switch (frame.kind) {
        case Kind::answer:
            frame.pending = name == "products" ? Member::products : Member::other;
            break;
        case Kind::product:
            frame.pending = product_member(name);
            break;
        case Kind::release:
            release_.names.add(name);
            frame.pending = release_member(name);
            break;
        default:
            break;
        }
        return true;
    }
    bool end_object() {
        const Kind closed = stack_.back().kind;
        stack_.pop_back();
        if (closed == Kind::product) finish_product();
        if (closed == Kind::release) finish_release();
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
    enum class Kind { answer, products, product, releases, release, skip };
    enum class Member { other, products, id, name, description, category, releases,
                        version, platform, url, sha256, size, notes, created, signature };
    enum class Value { text, unsigned_integer, signed_integer, other, container };
    struct Frame {
        Kind kind;
        Member pending;  // in an object: what the next value is
    };
    struct ProductState {
        Product record;
        std::optional<std::string> id, name, description, category;
    };
    struct ReleaseState {
        Release release;
        MemberNames names;
        bool wrong = false;
        int required = 0;  // bits of version, platform, url, sha256, size seen
        // Empty again; the texts keep their memory for the next release (most of those of
        // other platforms are dropped, and their texts are refilled rather than allocated).
        void reset() {
            for (const auto& field : kReleaseFields)
                std::visit([this](auto member) {
                    if constexpr (std::is_same_v<decltype(member), std::string Release::*>) (release.*member).clear();
                    else release.*member = 0;
                }, field.field);
            names.clear();
            wrong = false;
            required = 0;
        }
    };

    static Member product_member(std::string_view name) {
        if (name == "id") return Member::id;
        if (name == "name") return Member::name;
        if (name == "description") return Member::description;
        if (name == "category") return Member::category;
        if (name == "releases") return Member::releases;
        return Member::other;
    }
    static Member release_member(std::string_view name) {
        static const std::pair<const char*, Member> names[] = {
            {"version", Member::version}, {"platform", Member::platform}, {"url", Member::url},
            {"sha256", Member::sha256},   {"size", Member::size},         {"notes", Member::notes},
            {"created", Member::created}, {"signature", Member::signature}};
        for (const auto& [text, member] : names)
            if (name == text) return member;
        return Member::other;
    }

    // A value that is not a container, in whatever place the stack says.
    bool scalar(Value value) {
        if (stack_.empty()) return true;  // the whole answer is not an object
        Frame& frame = stack_.back();
        switch (frame.kind) {
        case Kind::answer:
            if (frame.pending == Member::products) sink_.restart();  // not a list: no catalogue
            break;
        case Kind::products:
            sink_.product(Product{});  // not an object: a record with empty texts
            break;
        case Kind::product:
            product_value(frame.pending, value);
            break;
        case Kind::release:
            release_value(frame.pending, value);
            break;
        default:
            break;
        }
        return true;
    }

    // Where a new object or array goes; gives the kind of the container it opens.
    Kind place_container(bool object) {
        if (stack_.empty()) {
            if (!object) return Kind::skip;
            return root_is_product_ ? Kind::product : Kind::answer;
        }
        Frame& frame = stack_.back();
        switch (frame.kind) {
        case Kind::answer:
            if (frame.pending != Member::products) return Kind::skip;
            sink_.restart();  // the last "products" member is the one that counts
            return object ? Kind::skip : Kind::products;
        case Kind::products:
            if (object) return Kind::product;
            sink_.product(Product{});
            return Kind::skip;
        case Kind::product:
            if (frame.pending == Member::releases && !object) {
                product_.record.history.clear();
                return Kind::releases;
            }
            product_value(frame.pending, Value::container);
            return Kind::skip;
        case Kind::releases:
            return object ? Kind::release : Kind::skip;
        case Kind::release:
            release_value(frame.pending, Value::container);
            return Kind::skip;
        case Kind::skip:
            return Kind::skip;
        }
        return Kind::skip;
    }

    void start_product() {
        product_ = ProductState{};
    }

    void product_value(Member member, Value value) {
        std::optional<std::string>* field = nullptr;
        switch (member) {
        case Member::id: field = &product_.id; break;
        case Member::name: field = &product_.name; break;
        case Member::description: field = &product_.description; break;
        case Member::category: field = &product_.category; break;
        case Member::releases: product_.record.history.clear(); return;  // not a list
        default: return;
        }
        if (value == Value::text) *field = std::string(text_);
        else field->reset();
    }

    void finish_product() {
        Product& product = product_.record;
        product.id = product_.id.value_or("");
        product.name = product_.name ? std::move(*product_.name) : product.id;
        product.description = product_.description.value_or("");
        product.category = product_.category.value_or("");
        sink_.product(std::move(product));
    }

    void release_value(Member member, Value value) {
        Release& r = release_.release;
        std::string* text = nullptr;
        int bit = 0;
        switch (member) {
        case Member::version: text = &r.version, bit = 1; break;
        case Member::platform: text = &r.platform, bit = 2; break;
        case Member::url: text = &r.url, bit = 4; break;
        case Member::sha256: text = &r.sha256, bit = 8; break;
        case Member::notes: text = &r.notes; break;
        case Member::signature: text = &r.signature; break;
        case Member::size:
            if (value == Value::unsigned_integer) {
                r.size = unsigned_;
                release_.required |= 16;
            } else {
                release_.wrong = true;
            }
            return;
        case Member::created:
            if (value == Value::unsigned_integer &&
                unsigned_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                r.created = static_cast<std::int64_t>(unsigned_);
            else if (value == Value::signed_integer)
                r.created = integer_;
            else
                release_.wrong = true;
            return;
        default:
            return;
        }
        if (value != Value::text) {
            release_.wrong = true;
            return;
        }
        text->assign(text_);
        release_.required |= bit;
    }

    void finish_release() {
        if (release_.wrong || release_.required != 31) return;
        if (release_.release.platform != platform_) return;
        if (release_.names.has_repeat()) return;  // looked at last: it costs the most
        product_.record.history.push_back(std::move(release_.release));
    }

    std::string_view platform_;
    const CatalogueSink& sink_;
    bool root_is_product_;
    std::vector<Frame> stack_;
    ProductState product_;
    ReleaseState release_;
    std::string_view text_;  // the last text value, until the next event
    json::number_integer_t integer_ = 0;
    json::number_unsigned_t unsigned_ = 0;
};


// The quick reading: simdjson's on-demand parser over the whole text, giving the reader the
// events of the one-pass parser. Every value is visited and every key, string and number
// decoded, so the whole text is checked as that parser checks it (simdjson validates the
// UTF-8 and the syntax; numbers are told apart by their form, as that parser does: without
// a fraction or an exponent an integer when it fits 64 bits, else a double). It gives up
// on anything it does not take: bad syntax, nesting beyond kMaxJsonDepth, an answer that
// is not an object or a list. The caller then reads the text with the one-pass parser,
// whose failure, with its own wording, is the one reported.
class QuickReading {
public:
    explicit QuickReading(CatalogueReader& reader) : reader_(reader) {}

    // False when it gave up; the reader may then have had some of the events.
    bool read(std::string_view text) {
        const simdjson::padded_string padded(text);
        simdjson::ondemand::parser parser;
        simdjson::ondemand::document document;
        simdjson::ondemand::json_type type;
        if (parser.iterate(padded).get(document) || document.type().get(type)) return false;
        bool read = false;
        if (type == simdjson::ondemand::json_type::object) {
            simdjson::ondemand::object object;
            read = !document.get_object().get(object) && read_object(object, 0);
        } else if (type == simdjson::ondemand::json_type::array) {
            simdjson::ondemand::array array;
            read = !document.get_array().get(array) && read_array(array, 0);
        }
        // Read, and nothing after it: the location is past the end.
        return read && document.current_location().error() == simdjson::OUT_OF_BOUNDS;
    }

private:
    // `depth`: the containers open around this one.
    bool read_object(simdjson::ondemand::object& object, std::size_t depth) {
        if (depth >= kMaxJsonDepth) return false;
        reader_.start_object(0);
        for (auto member : object) {
            simdjson::ondemand::field field;
            std::string_view name;
            if (std::move(member).get(field) || field.unescaped_key().get(name)) return false;
            reader_.key(name);
            if (!read_value(field.value(), depth + 1)) return false;
        }
        reader_.end_object();
        return true;
    }

    bool read_array(simdjson::ondemand::array& array, std::size_t depth) {
        if (depth >= kMaxJsonDepth) return false;
        reader_.start_array(0);
        for (auto element : array) {
            simdjson::ondemand::value value;
            if (std::move(element).get(value) || !read_value(value, depth + 1)) return false;
        }
        reader_.end_array();
        return true;
    }

    bool read_value(simdjson::ondemand::value value, std::size_t depth) {
        using simdjson::ondemand::json_type;
        json_type type;
        if (value.type().get(type)) return false;
        switch (type) {
        case json_type::object: {
            simdjson::ondemand::object object;
            return !value.get_object().get(object) && read_object(object, depth);
        }
        case json_type::array: {
            simdjson::ondemand::array array;
            return !value.get_array().get(array) && read_array(array, depth);
        }
        case json_type::string: {
            std::string_view text;
            return !value.get_string().get(text) && reader_.string(text);
        }
        case json_type::number:
            return read_number(value);
        case json_type::boolean: {
            bool b = false;
            return !value.get_bool().get(b) && reader_.boolean(b);
        }
        case json_type::null: {
            bool null = false;
            return !value.is_null().get(null) && null && reader_.null();
        }
        }
        return false;
    }

    bool read_number(simdjson::ondemand::value& value) {
        const std::string_view token = value.raw_json_token();
        if (token.find_first_of(".eE") == std::string_view::npos) {
            if (token.front() == '-') {
                std::int64_t n = 0;
                if (!value.get_int64().get(n)) return reader_.number_integer(n);
            } else {
                std::uint64_t n = 0;
                if (!value.get_uint64().get(n)) return reader_.number_unsigned(n);
            }
        }
        // A fraction, an exponent, or an integer beyond 64 bits; beyond a double's range
        // it fails, as the one-pass parser does.
        double d = 0;
        if (value.get_double().get(d)) return false;
        static const json::string_t no_text;
        return reader_.number_float(d, no_text);
    }

    CatalogueReader& reader_;
};

// The longest text read quickly. simdjson indexes the whole text before the first event: up
// to five bytes for each byte of a hostile one ("[[[[…", "[0,0,…"), where the one-pass
// parser holds no more than the record it is on. A vendor's catalogue of a few hundred
// products is under a megabyte and one of 5,000 about 12 MB, which the one-pass parser reads
// three to four times slower; so texts up to 16 MiB are read quickly (a hostile one of that
// length costs about 80 MiB for a moment), and longer ones, which no real catalogue reaches,
// by the one-pass parser alone.
constexpr std::size_t kMaxQuickReadingBytes = 16u << 20;

// Quickly when the text allows it, else with the one-pass parser, which also gives the
// failure's wording.
void read_text(std::string_view text, std::string_view platform, const CatalogueSink& sink, bool root_is_product) {
    if (text.size() <= kMaxQuickReadingBytes) {
        CatalogueReader reader(platform, sink, root_is_product);
        if (QuickReading(reader).read(text)) return;
        sink.restart();  // what the quick reading gave before it stopped
    }
    CatalogueReader reader(platform, sink, root_is_product);
    json::sax_parse(text.begin(), text.end(), &reader);
}

}  // namespace

void read_catalogue_text(std::string_view text, std::string_view platform, const CatalogueSink& sink) {
    read_text(text, platform, sink, /*root_is_product=*/false);
}

std::vector<Product> read_catalogue_text(std::string_view text, std::string_view platform) {
    std::vector<Product> products;
    const CatalogueSink sink{[&products](Product&& p) { products.push_back(std::move(p)); },
                             [&products] { products.clear(); }};
    read_catalogue_text(text, platform, sink);
    return products;
}

std::vector<Release> read_release_list_text(std::string_view text, std::string_view platform) {
    std::vector<Release> releases;
    const CatalogueSink sink{[&releases](Product&& p) { releases = std::move(p.history); },
                             [&releases] { releases.clear(); }};
    read_text(text, platform, sink, /*root_is_product=*/true);
    return releases;
}

}  // namespace krl
