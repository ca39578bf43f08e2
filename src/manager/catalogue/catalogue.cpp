#include "manager/catalogue/catalogue.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "manager/account/session.hpp"
#include "manager/account/signed_in_request.hpp"
#include "manager/base/command_error.hpp"
#include "manager/catalogue/catalogue_reader.hpp"
#include "manager/catalogue/products_cache.hpp"
#include "manager/network/server_client.hpp"
#include "manager/system/system_rules.hpp"
#include "manager/text/json_text.hpp"
#include "manager/text/unicode_text.hpp"
#include "manager/trust/catalogue_trust.hpp"
#include "platform/platform.hpp"

namespace krl {
namespace {

void append_version(std::string& out, const std::optional<std::string>& version) {
    if (version) append_json_string(out, *version);
    else out += "null";
}

// For a std::string both overloads match equally well and the non-template one wins, so texts are
// written as JSON strings and the template is left for the numbers.
void append_json_value(std::string& out, const std::string& text) { append_json_string(out, text); }
template <class Number>
void append_json_value(std::string& out, Number number) { append_json_number(out, number); }

// `trusted`, when the signed catalogue was consulted, goes in its byte-order place, between
// `size` and `url`.
void append_release(std::string& out, const Release& r, std::optional<bool> trusted = std::nullopt) {
    char separator = '{';
    visit_release(r, kReleaseFieldsByName, [&](std::string_view name, const auto& value) {
        if (name == "url" && trusted) out += *trusted ? ",\"trusted\":true" : ",\"trusted\":false";
        out += separator;
        append_json_string(out, name);
        out += ':';
        append_json_value(out, value);
        separator = ',';
    });
    out += '}';
}

// Members in ascending byte order: category, copies (only when the account's own folder holds
// the plug-in), description, history, id, installed (one member per format, by name), latest,
// name. A format's member in `installed` is the version the account's hosts load: hosts scan
// the account's own folder first and use the first copy they find, so that copy's when there
// is one, else the shared folder's. `copies` then says where each copy is (of the first format
// with a copy in the account's folder), so that a plug-in in both places shows as a duplicate.
void append_product(std::string& out, const Product& p, const ReleaseMark& mark = {}) {
    auto marked = [&](const Release& r) { return mark ? mark(p.id, r) : std::optional<bool>(); };
    out += "{\"category\":";
    append_json_string(out, p.category);
    const auto with_account_copy = std::find_if(p.installed.formats.begin(), p.installed.formats.end(),
                                                [](const FormatVersions& v) { return v.account.has_value(); });
    if (with_account_copy != p.installed.formats.end()) {
        out += ",\"copies\":[";
        if (with_account_copy->all) {
            out += "{\"place\":\"all\",\"version\":";
            append_json_string(out, *with_account_copy->all);
            out += "},";
        }
        out += "{\"place\":\"account\",\"version\":";
        append_json_string(out, *with_account_copy->account);
        out += "}]";
    }
    out += ",\"description\":";
    append_json_string(out, p.description);
    out += ",\"history\":[";
    std::size_t first_start = 0, first_end = 0;  // `latest` is the first release's text again
    for (std::size_t i = 0; i < p.history.size(); ++i) {
        if (i) out += ',';
        if (i == 0) first_start = out.size();
        append_release(out, p.history[i], marked(p.history[i]));
        if (i == 0) first_end = out.size();
    }
    out += "],\"id\":";
    append_json_string(out, p.id);
    out += ",\"installed\":";
    char separator = '{';
    for (const PluginFormatIndex format : plugin_formats_by_member()) {
        out += separator;
        append_json_string(out, plugin_format(format).member);
        out += ':';
        const FormatVersions& versions = p.installed[format];
        append_version(out, versions.account ? versions.account : versions.all);
        separator = ',';
    }
    out += "},\"latest\":";
    if (p.history.empty()) out += "null";
    else out.append(out, first_start, first_end - first_start);
    out += ",\"name\":";
    append_json_string(out, p.name);
    out += '}';
}

// What is installed of the product, looked up at each of its bundle's paths; the scan's way
// for an id that is not a plain name.
InstalledVersions installed_at_paths(std::string_view product, const PluginDirs& dirs) {
    const std::string id(product);
    InstalledVersions installed;
    // A change that a killed program left half done is finished or undone first, so that
    // what is reported is what a host would load.
    for (const auto& folder : dirs.distinct()) settle_interrupted_changes(folder);
    for (std::size_t i = 0; i < kPluginFormatCount; ++i) {
        const PluginFormat& format = plugin_formats()[i];
        const std::string name = id + std::string(format.suffix);
        FormatVersions& versions = installed.formats[i];
        versions.all = installed_version(dirs.folders[i] / utf8_path(name));
        if (!versions.all && format.older_layout) {
            if (auto legacy = format.older_layout->bundle(id)) versions.all = installed_version(*legacy);
        }
        if (auto mine = format.account_folder()) {
            settle_interrupted_changes(*mine);
            versions.account = installed_version(*mine / utf8_path(name));
        }
    }
    return installed;
}

}  // namespace

InstalledScan::InstalledScan(const PluginDirs& dirs) : dirs_(dirs) {
    // Each distinct folder is listed once, for the suffixes of every format it holds; an
    // account's own folder is kept apart, since its absence is an answer of its own.
    struct Listing {
        std::filesystem::path folder;
        bool account;
        std::vector<std::string_view> suffixes;
    };
    std::vector<Listing> listings;
    const auto listing_of = [&](const std::filesystem::path& folder, bool account, std::string_view suffix) {
        for (std::size_t k = 0; k < listings.size(); ++k) {
            if (listings[k].folder == folder && listings[k].account == account) {
                listings[k].suffixes.push_back(suffix);
                return k;
            }
        }
        listings.push_back({folder, account, {suffix}});
        return listings.size() - 1;
    };
    for (std::size_t i = 0; i < kPluginFormatCount; ++i) {
        const PluginFormat& format = plugin_formats()[i];
        FormatScan& scan = formats_[i];
        scan.shared = listing_of(dirs.folders[i], false, format.suffix);
        scan.account_dir = format.account_folder();
        if (scan.account_dir) scan.account = listing_of(*scan.account_dir, true, format.suffix);
        if (format.older_layout) scan.root = format.older_layout->root();
    }
    // As installed_at_paths: half-done changes of killed programs are settled before the scan.
    for (const auto& listing : listings) settle_interrupted_changes(listing.folder);
    for (const auto& listing : listings) {
        folders_.push_back(read_versions(listing.folder, listing.suffixes));
        // Most accounts never make their own folder: its absence is an answer for every
        // product, not a reason to look each one up by path.
        if (listing.account && !folders_.back().listed && !platform::entry_exists(listing.folder))
            folders_.back().listed = true;
    }
    for (FormatScan& scan : formats_) {
        if (!scan.root) continue;
        if (auto entries = platform::list_folder(*scan.root)) {
            scan.root_listed = true;
            for (auto& entry : *entries) scan.root_kinds.emplace(std::move(entry.name), entry.kind);
        }
    }
}

InstalledVersions InstalledScan::find(const std::string& product) const {
    // An id that is not a plain name is looked up by its path, as written.
    if (!is_plain_product_id(product)) return installed_at_paths(product, dirs_);
    InstalledVersions installed;
    for (std::size_t i = 0; i < kPluginFormatCount; ++i) {
        const PluginFormat& format = plugin_formats()[i];
        const FormatScan& scan = formats_[i];
        FormatVersions& versions = installed.formats[i];
        const std::string name = product + std::string(format.suffix);
        versions.all = lookup(folders_[scan.shared], dirs_.folders[i], name);
        if (!versions.all && scan.root) {
            const auto bundle = *scan.root / utf8_path(name);
            auto it = scan.root_kinds.find(name);
            // The root is shared by every vendor: the same guard as the lookup by path keeps
            // another vendor's bundle of one of our names out.
            if (!scan.root_listed || system_rules::file_names_ignore_case()) {
                if (auto legacy = format.older_layout->bundle(product)) versions.all = installed_version(*legacy);
            } else if (it != scan.root_kinds.end() && it->second == platform::EntryKind::development_link) {
                versions.all = std::string(kDevelopmentVersion);
            } else if (it != scan.root_kinds.end() && format.older_layout->bundle(product)) {
                versions.all = bundle_version(bundle);
            }
        }
        if (scan.account) versions.account = lookup(folders_[*scan.account], *scan.account_dir, name);
    }
    return installed;
}

// A thread of the folder pass is worth its start for this many bundles, and more than this
// many threads only queue on the kernel's locks (every open and close takes the process's
// file table): eight give about three times one.
constexpr std::size_t kBundlesPerThread = 128;
constexpr std::size_t kMaxScanThreads = 8;

InstalledScan::FolderVersions InstalledScan::read_versions(const std::filesystem::path& folder,
                                                           const std::vector<std::string_view>& suffixes) {
    FolderVersions versions;
    auto entries = platform::list_folder(folder);
    if (!entries) return versions;
    versions.listed = true;
    std::vector<const platform::FolderEntry*> bundles;
    for (const auto& entry : *entries) {
        const std::string_view name = entry.name;
        if (std::any_of(suffixes.begin(), suffixes.end(), [name](std::string_view suffix) {
                return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
            }))
            bundles.push_back(&entry);
    }
    // Each bundle costs the system one or two file openings and reads, waiting on the disk
    // when it is cold: with thousands of bundles that wait is the command's longest, so a few
    // threads share it, each taking every n-th bundle.
    std::vector<std::optional<std::string>> found(bundles.size());
    const auto read_every = [&](std::size_t first, std::size_t step) {
        for (std::size_t i = first; i < bundles.size(); i += step)
            found[i] = bundles[i]->kind == platform::EntryKind::development_link
                           ? std::optional<std::string>(kDevelopmentVersion)
                           : bundle_version(folder / utf8_path(bundles[i]->name));
    };
    const std::size_t threads =
        std::clamp<std::size_t>(bundles.size() / kBundlesPerThread, 1, std::max(1u, std::thread::hardware_concurrency()));
    const std::size_t step = std::min(threads, kMaxScanThreads);
    std::vector<std::future<void>> others;
    for (std::size_t t = 1; t < step; ++t) others.push_back(std::async(std::launch::async, read_every, t, step));
    read_every(0, step);
    for (auto& other : others) other.get();
    versions.by_name.reserve(bundles.size());
    for (std::size_t i = 0; i < bundles.size(); ++i) versions.by_name.emplace(bundles[i]->name, std::move(found[i]));
    return versions;
}

std::optional<std::string> InstalledScan::lookup(const FolderVersions& versions, const std::filesystem::path& folder,
                                                 const std::string& name) {
    auto it = versions.by_name.find(name);
    if (it != versions.by_name.end()) return it->second;
    // A folder that could not be listed, or names that may differ in case: ask the path.
    if (!versions.listed || system_rules::file_names_ignore_case()) return installed_version(folder / utf8_path(name));
    return std::nullopt;
}

ProductsWriter::ProductsWriter(std::string_view email, std::size_t expected_bytes) {
    // The fixed text takes 9 + 13 + 2 bytes and the email's quotes 2 more, 26 in all, so 32 covers
    // it. Escapes can still make the buffer grow; the reserve only saves reallocations.
    out_.reserve(expected_bytes + email.size() + 32);
    out_ += "{\"email\":";
    append_json_string(out_, email);
    out_ += ",\"products\":[";
    // The offset just after the opening bracket. For an email of 3 plain characters it is 9 + 5 +
    // 13 = 27.
    list_start_ = out_.size();
}

void ProductsWriter::add(const Product& product) {
    if (out_.size() > list_start_) out_ += ',';
    append_product(out_, product, mark_);
}

void ProductsWriter::restart() { out_.resize(list_start_); }

// Callable only on an rvalue, because it moves the buffer out: the writer is used up afterwards.
std::string ProductsWriter::finish() && {
    out_ += "]}";
    return std::move(out_);
}

std::string products_text(std::string_view email, const std::vector<Product>& products) {
    ProductsWriter writer(email, 0);
    for (const auto& product : products) writer.add(product);
    return std::move(writer).finish();
}

namespace {

// The folder pass running on its own thread, waited for when a product cannot be written
// without it. Not for several threads at once.
class PendingScan {
public:
    explicit PendingScan(std::future<InstalledScan> running) : running_(std::move(running)) {}
    // The scan, waited for the first time; throws what the folder pass threw (once).
    const InstalledScan& get() {
        if (!scan_) scan_.emplace(running_.get());
        return *scan_;
    }
    void wait() {
        if (!scan_ && running_.valid()) running_.wait();
    }

private:
    std::future<InstalledScan> running_;
    std::optional<InstalledScan> scan_;
};

// The products of one answer written on a thread of their own while the reading goes on (at
// thousands of products the two take about as long, and the writing also waits for the
// folder pass). Products go over in batches; at most kMaxQueuedBatches wait, so that memory
// stays a few thousand records whatever the answer. add, restart and finish are for the
// reading thread; the writing thread alone touches the writer and the scan.
class ProductsPipeline {
public:
    ProductsPipeline(ProductsWriter& writer, PendingScan& installed)
        : writer_(writer), installed_(installed), thread_([this] { write_all(); }) {}
    ~ProductsPipeline() {
        if (thread_.joinable()) {
            push(Batch{{}, Step::end});
            thread_.join();
        }
    }
    ProductsPipeline(const ProductsPipeline&) = delete;
    ProductsPipeline& operator=(const ProductsPipeline&) = delete;

    void add(Product&& product) {
        filling_.push_back(std::move(product));
        if (filling_.size() == kBatchProducts) push(Batch{std::exchange(filling_, {}), Step::write});
    }
    void restart() {
        filling_.clear();
        push(Batch{{}, Step::restart});
    }
    // Waits for the writing; throws what it threw.
    void finish() {
        if (!filling_.empty()) push(Batch{std::exchange(filling_, {}), Step::write});
        push(Batch{{}, Step::end});
        thread_.join();
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    static constexpr std::size_t kBatchProducts = 64;
    static constexpr std::size_t kMaxQueuedBatches = 64;
    enum class Step { write, restart, end };
    struct Batch {
        std::vector<Product> products;
        Step step;
    };

    void push(Batch&& batch) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return queue_.size() < kMaxQueuedBatches; });
        queue_.push_back(std::move(batch));
        filled_.notify_one();
    }

    void write_all() {
        std::optional<std::pair<std::string, InstalledVersions>> last;
        for (;;) {
            Batch batch;
            {
                std::unique_lock lock(mutex_);
                filled_.wait(lock, [this] { return !queue_.empty(); });
                batch = std::move(queue_.front());
                queue_.pop_front();
                room_.notify_one();
            }
            if (batch.step == Step::end) return;
            if (failure_) continue;  // drained, so that the reading never waits for room
            try {
                if (batch.step == Step::restart) {
                    writer_.restart();
                    continue;
                }
                for (auto& product : batch.products) {
                    if (!last || last->first != product.id) last.emplace(product.id, installed_.get().find(product.id));
                    product.installed = last->second;
                    writer_.add(product);
                }
            } catch (...) {
                failure_ = std::current_exception();
            }
        }
    }

    ProductsWriter& writer_;
    PendingScan& installed_;
    std::vector<Product> filling_;
    std::mutex mutex_;
    std::condition_variable filled_, room_;
    std::deque<Batch> queue_;
    std::exception_ptr failure_;  // the writing thread's, read after it has ended
    std::thread thread_;          // last: started once the members above are made
};

// The result from one catalogue answer: each product is written out as soon as it is read
// (on the pipeline's thread), so that the answer's cost is the answer and the result,
// whatever its shape. A run of products with the same id (a hostile list of a million
// nothings) is looked up once. With `targets`, every release is marked `trusted` by whether
// they list it. Throws nlohmann::json::exception for an answer that does not read, and what
// the folder pass threw.
std::string products_from_answer(const Session& session, const std::string& answer, PendingScan& installed,
                                 const std::optional<trust::Targets>& targets) {
    ProductsWriter writer(session.email, answer.size());
    if (targets)
        writer.mark_releases([&](std::string_view id, const Release& r) {
            return trust::lists(*targets, trust::plugin_target(id, r), r);
        });
    {
        ProductsPipeline pipeline(writer, installed);
        std::size_t count = 0;
        const CatalogueSink sink{[&](Product&& product) {
                                     if (++count > kMaxCatalogueProducts)
                                         throw CommandError(json_read_failure_text(std::runtime_error(
                                             "the catalogue lists more than " +
                                             std::to_string(kMaxCatalogueProducts) + " products")));
                                     pipeline.add(std::move(product));
                                 },
                                 [&] {
                                     pipeline.restart();
                                     count = 0;
                                 }};
        read_catalogue_text(answer, platform::platform_name(), sink);
        pipeline.finish();
    }
    return std::move(writer).finish();
}

// When the catalogue server's last asked-for wait ends, on the steady clock (its count since
// the clock's start; 0: none).
std::atomic<std::chrono::steady_clock::rep> check_wait_until{0};

void note_check_wait(std::chrono::seconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    check_wait_until.store(wait.count() > 0 ? until.time_since_epoch().count() : 0);
}

}  // namespace

long long catalogue_check_wait() {
    const auto until = check_wait_until.load();
    if (until == 0) return 0;
    const auto left = std::chrono::steady_clock::duration(until) - std::chrono::steady_clock::now().time_since_epoch();
    if (left.count() <= 0) return 0;
    return std::chrono::ceil<std::chrono::seconds>(left).count();
}

std::string products() { return products_trusting(trust::built_in_root()); }

std::string products_trusting(std::optional<std::string_view> root) {
    const Session session = require_session();
    // The folders are read, and the signed catalogue refreshed (one timestamp request when
    // nothing changed), on other threads while the server answers: none waits for another.
    // A signed catalogue that fails fails the command.
    PendingScan scan(std::async(std::launch::async, [dirs = plugin_dirs()] { return InstalledScan(dirs); }));
    auto signed_targets = std::async(std::launch::async, [root] { return trust::catalogue_targets(root); });
    // The kept answer's validator goes with the request: an unchanged catalogue comes back
    // as 304 and the kept answer is read as if it had just come.
    auto cached = read_products_cache(session);
    Revalidation revalidation;
    if (cached) revalidation.held_etag = cached->etag;
    std::string answer;
    try {
        answer = signed_in_request_text(session, "GET", "/v1/products", std::nullopt, &revalidation);
        note_check_wait(std::chrono::seconds(0));
    } catch (const ServerBusy& busy) {
        note_check_wait(busy.retry_after());
        scan.wait();
        signed_targets.wait();
        throw;
    } catch (...) {
        scan.wait();
        signed_targets.wait();
        throw;
    }
    const std::optional<trust::Targets> targets = signed_targets.get();
    if (revalidation.not_modified) {
        try {
            return products_from_answer(session, cached->body, scan, targets);
        } catch (const nlohmann::json::exception&) {
            // A kept answer that no longer reads is no answer: ask for the whole list.
            forget_products_cache(session);
            revalidation = Revalidation{};
            answer = signed_in_request_text(session, "GET", "/v1/products", std::nullopt, &revalidation);
        }
    }
    std::string result;
    try {
        result = products_from_answer(session, answer, scan, targets);
    } catch (const nlohmann::json::exception& e) {
        throw CommandError(json_read_failure_text(e));
    }
    if (!revalidation.not_modified && !revalidation.etag.empty()) write_products_cache(session, {revalidation.etag, answer});
    return result;
}

}  // namespace krl
