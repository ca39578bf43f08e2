// The vendor's catalogue joined with what is installed here: the `products` command.
#pragma once
#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "manager/base/release.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/install/plugin_formats.hpp"
#include "platform/platform.hpp"

namespace krl {

// One format's copies of a product: each the installed version, "dev" for a development
// link, or nothing.
struct FormatVersions {
    std::optional<std::string> all;      // the shared folder's bundle (or the older layout's)
    std::optional<std::string> account;  // the bundle in the account's own folder of the format
    bool operator==(const FormatVersions&) const = default;
};

// What is installed of a product, by format (plugin_formats).
struct InstalledVersions {
    std::array<FormatVersions, kPluginFormatCount> formats;
    const FormatVersions& operator[](PluginFormatIndex format) const { return formats[format]; }
    FormatVersions& operator[](PluginFormatIndex format) { return formats[format]; }
    bool operator==(const InstalledVersions&) const = default;
};

struct Product {
    std::string id;
    std::string name;
    std::string description;
    std::string category;
    InstalledVersions installed;
    std::vector<Release> history;  // this platform's readable releases, in the server's order
    bool operator==(const Product&) const = default;
};

// What the plug-in folders hold, read in one pass: the version of every bundle in each
// format's folders (the vendor's own; a folder that several formats share is listed once),
// and which names the roots of older layouts hold (other vendors' plug-ins lie there too, so
// bundles there are read only for products that need them).
// find() then gives what looking up each of the product's bundles by its path would give
// (for every format, the bundle in its folder or, when there is none, the one of its older
// layout; and the one in the account's own folder of the format), without a system call per
// product.
class InstalledScan {
public:
    explicit InstalledScan(const PluginDirs& dirs);
    InstalledVersions find(const std::string& product) const;

private:
    struct FolderVersions {
        bool listed = false;
        std::unordered_map<std::string, std::optional<std::string>> by_name;
    };
    static FolderVersions read_versions(const std::filesystem::path& folder,
                                        const std::vector<std::string_view>& suffixes);
    static std::optional<std::string> lookup(const FolderVersions& versions, const std::filesystem::path& folder,
                                             const std::string& name);

    PluginDirs dirs_;
    // By format: its shared folder's listing and its account folder's (both kept in
    // `folders_`, one entry per distinct folder), and its older layout's root.
    struct FormatScan {
        std::size_t shared = 0;
        std::optional<std::size_t> account;
        std::optional<std::filesystem::path> account_dir;
        std::optional<std::filesystem::path> root;
        bool root_listed = false;
        std::unordered_map<std::string, platform::EntryKind> root_kinds;
    };
    std::vector<FolderVersions> folders_;
    std::array<FormatScan, kPluginFormatCount> formats_;
};

// Whether the signed catalogue vouches for a release of a product (see ProductsWriter).
using ReleaseMark = std::function<std::optional<bool>(std::string_view product, const Release&)>;

// Writes the command's result as products come: {"email":…,"products":[…]}, as
// products_text does. `expected_bytes` sizes the buffer (the answer's length serves).
class ProductsWriter {
public:
    ProductsWriter(std::string_view email, std::size_t expected_bytes);
    void add(const Product& product);
    void restart();  // forgets every product added so far
    // From now on every release gets the member `trusted` with the mark's answer (none when
    // it gives nothing): true when the signed targets list it, false when they do not.
    void mark_releases(ReleaseMark mark) { mark_ = std::move(mark); }
    std::string finish() &&;

private:
    std::string out_;
    std::size_t list_start_ = 0;
    ReleaseMark mark_;
};

// The command's result as compact JSON text: {"email":…,"products":[…]}, every object's
// members in ascending byte order, so that the same data always gives the same text. In a
// product `latest` is a copy of the first release of `history`, or null.
std::string products_text(std::string_view email, const std::vector<Product>& products);

// The most products a catalogue may list. Every element of the list becomes a record, even
// one that is not an object, so a short hostile answer ([0,0,…]) would otherwise make a
// result fifty times its size. A vendor's real catalogue lists a few hundred; a hundred
// thousand empty records are about 12 MB of result.
inline constexpr std::size_t kMaxCatalogueProducts = 100000;

// The command: the session's address and the catalogue joined with what is installed, as
// products_text; with the build's trusted root, every release also carries `trusted`.
// Throws CommandError ("sign in first", the server client's text, "Failed to read JSON:
// the catalogue lists more than 100000 products", or a text of trust/catalogue_trust.hpp
// when the signed catalogue fails).
std::string products();

// The command with the signed catalogue checked against `root` (nothing: not checked, and
// no release is marked), so that one program can compare the two. Throws as products, and
// the texts of trust/catalogue_trust.hpp when the signed catalogue fails.
std::string products_trusting(std::optional<std::string_view> root);

// The whole seconds still to run of the wait the catalogue server last asked for (a 429 or
// 503 with Retry-After to `products` in this process), 0 when it asked for none, a later
// answer came, or the wait is over. It is kept in memory only: a new process starts with
// none. Never fails; any thread.
long long catalogue_check_wait();

}  // namespace krl
