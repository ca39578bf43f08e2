#include "manager/catalogue/catalogue_reader.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "manager/text/json_reading.hpp"

namespace krl {
namespace {

using json = nlohmann::json;

// Follows the parser's events with a stack of the containers it is in, keeping only what
// the catalogue needs and stepping over everything else.
class CatalogueReader {
public:
    CatalogueReader(std::string_view platform, std::vector<Product>& products)
        : platform_(platform), products_(products) {}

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
        const Kind opened = place_container(/*object=*/true);
        stack_.push_back({opened, Member::other});
        if (opened == Kind::product) start_product();
        if (opened == Kind::release) release_ = ReleaseState{};
        return true;
    }
    bool start_array(std::size_t) {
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
            if (std::find(release_.names.begin(), release_.names.end(), name) != release_.names.end())
                release_.repeated = true;
            else
                release_.names.push_back(name);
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
        std::optional<std::string> id, name, description, category;
    };
    struct ReleaseState {
        Release release;
        std::vector<std::string> names;
        bool repeated = false;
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
            if (frame.pending == Member::products) products_.clear();  // not a list: no catalogue
            break;
        case Kind::products:
            products_.emplace_back();  // not an object: a record with empty texts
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
        if (stack_.empty()) return object ? Kind::answer : Kind::skip;
        Frame& frame = stack_.back();
        switch (frame.kind) {
        case Kind::answer:
            if (frame.pending != Member::products) return Kind::skip;
            products_.clear();  // the last "products" member is the one that counts
            return object ? Kind::skip : Kind::products;
        case Kind::products:
            if (object) return Kind::product;
            products_.emplace_back();
            return Kind::skip;
        case Kind::product:
            if (frame.pending == Member::releases && !object) {
                products_.back().history.clear();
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
        products_.emplace_back();
        product_ = ProductState{};
    }

    void product_value(Member member, Value value) {
        std::optional<std::string>* field = nullptr;
        switch (member) {
        case Member::id: field = &product_.id; break;
        case Member::name: field = &product_.name; break;
        case Member::description: field = &product_.description; break;
        case Member::category: field = &product_.category; break;
        case Member::releases: products_.back().history.clear(); return;  // not a list
        default: return;
        }
        if (value == Value::text) *field = std::move(*text_);
        else field->reset();
    }

    void finish_product() {
        Product& product = products_.back();
        product.id = product_.id.value_or("");
        product.name = product_.name ? std::move(*product_.name) : product.id;
        product.description = product_.description.value_or("");
        product.category = product_.category.value_or("");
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
        if (release_.repeated || release_.wrong || release_.required != 31) return;
        if (release_.release.platform != platform_) return;
        products_.back().history.push_back(std::move(release_.release));
    }

    std::string_view platform_;
    std::vector<Product>& products_;
    std::vector<Frame> stack_;
    ProductState product_;
    ReleaseState release_;
    json::string_t* text_ = nullptr;
    json::number_integer_t integer_ = 0;
    json::number_unsigned_t unsigned_ = 0;
};

}  // namespace

std::vector<Product> read_catalogue_text(std::string_view text, std::string_view platform) {
    std::vector<Product> products;
    CatalogueReader reader(platform, products);
    json::sax_parse(text.begin(), text.end(), &reader);
    return products;
}

}  // namespace krl
