#include "manager/trust/file_list.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "manager/base/sha256_stream.hpp"
#include "manager/text/hex.hpp"

namespace krl {
namespace {

using nlohmann::json;

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

bool is_plain_relative_path(std::string_view path) {
    if (path.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (part.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::optional<std::vector<ListedFile>> read_file_list(std::string_view text) {
    const json document = json::parse(text, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    const auto files = document.find("files");
    if (files == document.end() || !files->is_array()) return std::nullopt;
    std::vector<ListedFile> out;
    std::set<std::string> paths, entries;
    for (const auto& item : *files) {
        if (!item.is_object()) return std::nullopt;
        const auto path = item.find("path"), entry = item.find("entry"), size = item.find("size"),
                   sha256 = item.find("sha256");
        if (path == item.end() || !path->is_string() || entry == item.end() || !entry->is_string() ||
            size == item.end() || !size->is_number_unsigned() || sha256 == item.end() || !sha256->is_string())
            return std::nullopt;
        ListedFile file{path->get<std::string>(), entry->get<std::string>(), size->get<std::uint64_t>(),
                        checksum_text(sha256->get<std::string>())};
        const auto digest = decode_hex(file.sha256);
        if (!digest || digest->size() != 32 || !is_plain_relative_path(file.path) || file.entry.empty() ||
            !paths.insert(file.path).second || !entries.insert(file.entry).second)
            return std::nullopt;
        out.push_back(std::move(file));
    }
    return out;
}

namespace {

std::string list_of_open_archive(archive* in);

}  // namespace

std::string file_list_of_zip(std::string_view zip_bytes) {
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    if (!in) throw std::runtime_error("cannot read the archive");
    archive_read_support_format_zip(in.get());
    if (archive_read_open_memory(in.get(), zip_bytes.data(), zip_bytes.size()) != ARCHIVE_OK)
        throw std::runtime_error("cannot read the archive");
    return list_of_open_archive(in.get());
}

std::string file_list_of_zip_file(const std::filesystem::path& zip) {
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    if (!in) throw std::runtime_error("cannot read the archive");
    archive_read_support_format_zip(in.get());
#ifdef _WIN32
    const int opened = archive_read_open_filename_w(in.get(), zip.c_str(), 65536);
#else
    const int opened = archive_read_open_filename(in.get(), zip.c_str(), 65536);
#endif
    if (opened != ARCHIVE_OK) throw std::runtime_error("cannot read the archive");
    return list_of_open_archive(in.get());
}

namespace {

std::string list_of_open_archive(archive* in) {
    json files = json::array();
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(in, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) throw std::runtime_error("cannot read the archive");
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        if (!is_plain_relative_path(name)) throw std::runtime_error("the archive holds the name \"" + name + "\"");
        Sha256Stream digest;
        std::uint64_t size = 0;
        std::array<char, 65536> block{};
        for (;;) {
            const la_ssize_t n = archive_read_data(in, block.data(), block.size());
            if (n < 0) throw std::runtime_error("cannot read the archive");
            if (n == 0) break;
            digest.update(block.data(), static_cast<size_t>(n));
            size += static_cast<std::uint64_t>(n);
        }
        files.push_back({{"path", name}, {"entry", name}, {"size", size}, {"sha256", digest.hex()}});
    }
    return json{{"files", files}}.dump();
}

}  // namespace

}  // namespace krl
