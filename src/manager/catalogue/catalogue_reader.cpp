#include "manager/catalogue/catalogue_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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
    bool string(json::string_t& v) {
        text_ = &v;
        return scalar(Value::text);
    }
    bool binary(json::binary_t&) { return scalar(Value::other); }

    bool start_object(std::size_t) {
        if (stack_.size() >= kMaxJsonDepth) throw_too_deep();
        const Kind opened = place_container(/*object=*/true);
        stack_.push_back({opened, Member::other});
        if (opened == Kind::product) start_product();
        if (opened == Kind::release) release_ = ReleaseState{};
        return true;
    }
    bool start_array(std::size_t) {
        if (stack_.size() >= kMaxJsonDepth) throw_too_deep();
        stack_.push_back({place_container(/*object=*/false), Member::other});
        return true;
    }
    bool key(json::string_t& name) {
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
    };

    static Member product_member(const std::string& name) {
        if (name == "id") return Member::id;
        if (name == "name") return Member::name;
        if (name == "description") return Member::description;
        if (name == "category") return Member::category;
        if (name == "releases") return Member::releases;
        return Member::other;
    }
    static Member release_member(const std::string& name) {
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
        if (value == Value::text) *field = std::move(*text_);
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
        *text = std::move(*text_);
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
    json::string_t* text_ = nullptr;
    json::number_integer_t integer_ = 0;
    json::number_unsigned_t unsigned_ = 0;
};

}  // namespace

void read_catalogue_text(std::string_view text, std::string_view platform, const CatalogueSink& sink) {
    CatalogueReader reader(platform, sink, /*root_is_product=*/false);
    json::sax_parse(text.begin(), text.end(), &reader);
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
    const CatalogueSink sink{[&releases](Product&& p) { releases = std::move(p.history); }, [] {}};
    CatalogueReader reader(platform, sink, /*root_is_product=*/true);
    json::sax_parse(text.begin(), text.end(), &reader);
    return releases;
}

}  // namespace krl
