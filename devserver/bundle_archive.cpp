#include "bundle_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <plist/plist.h>
#include <stdexcept>
#include <unistd.h>

#include "manager/text/hex.hpp"
#include "manager/base/sha256_stream.hpp"
#include "manager/trust/release_signature.hpp"

namespace krl::devserver {
namespace {

constexpr const char* kVendor = "Kavrel Audio";

using Sha256 = Sha256Stream;

// Made-up bytes that depend only on the seed text (splitmix64 seeded from its digest).
class MadeUpBytes {
public:
    explicit MadeUpBytes(const std::string& seed) {
        auto digest = decode_hex(sha256_hex(seed));
        std::memcpy(&state_, digest->data(), sizeof state_);
    }
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    void fill(char* out, size_t size) {
        for (size_t i = 0; i < size; i += 8) {
            std::uint64_t v = next();
            std::memcpy(out + i, &v, std::min<size_t>(8, size - i));
        }
    }

private:
    std::uint64_t state_ = 0;
};

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Receives the archive's bytes as libarchive writes them.
using ByteSink = std::function<void(const void* data, size_t size)>;

class ZipWriter {
public:
    ZipWriter(ByteSink sink, bool store) : sink_(std::move(sink)), a_(archive_write_new()) {
        if (!a_) throw std::runtime_error("cannot start a zip archive");
        check(archive_write_set_format_zip(a_.get()));
        check(store ? archive_write_zip_set_compression_store(a_.get())
                    : archive_write_zip_set_compression_deflate(a_.get()));
        // Larger blocks than the default, and no padding after the last one: the file ends
        // where the zip ends.
        check(archive_write_set_bytes_per_block(a_.get(), 64 * 1024));
        check(archive_write_set_bytes_in_last_block(a_.get(), 1));
        check(archive_write_open2(a_.get(), this, nullptr, &ZipWriter::write_callback, nullptr, nullptr));
    }

    void add_folder(const std::string& path, std::int64_t mtime) { header(path, AE_IFDIR, 0755, 0, mtime); }

    void add_file(const std::string& path, std::string_view bytes, int mode, std::int64_t mtime) {
        header(path, AE_IFREG, mode, bytes.size(), mtime);
        data(bytes.data(), bytes.size());
    }

    // A file whose bytes are produced piece by piece, so it never sits in memory whole.
    void add_generated_file(const std::string& path, std::uint64_t size, MadeUpBytes& source, std::int64_t mtime) {
        header(path, AE_IFREG, 0644, size, mtime);
        std::string block(1 << 20, '\0');
        for (std::uint64_t done = 0; done < size;) {
            size_t n = static_cast<size_t>(std::min<std::uint64_t>(block.size(), size - done));
            source.fill(block.data(), n);
            data(block.data(), n);
            done += n;
        }
    }

    void finish() { check(archive_write_close(a_.get())); }

private:
    static la_ssize_t write_callback(archive*, void* self, const void* buffer, size_t length) {
        try {
            static_cast<ZipWriter*>(self)->sink_(buffer, length);
        } catch (const std::exception&) {
            return -1;
        }
        return static_cast<la_ssize_t>(length);
    }

    void header(const std::string& path, unsigned type, int mode, std::uint64_t size, std::int64_t mtime) {
        std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), path.c_str());
        archive_entry_set_filetype(entry.get(), type);
        archive_entry_set_perm(entry.get(), static_cast<mode_t>(mode));
        archive_entry_set_mtime(entry.get(), static_cast<time_t>(mtime), 0);
        if (type == AE_IFREG) archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
        check(archive_write_header(a_.get(), entry.get()));
    }

    void data(const char* bytes, size_t size) {
        while (size > 0) {
            la_ssize_t n = archive_write_data(a_.get(), bytes, size);
            if (n <= 0) check(ARCHIVE_FATAL);
            bytes += n;
            size -= static_cast<size_t>(n);
        }
    }

    void check(int rc) {
        if (rc < ARCHIVE_WARN) {
            const char* why = archive_error_string(a_.get());
            throw std::runtime_error(std::string("cannot write the zip archive: ") + (why ? why : "unknown error"));
        }
    }

    ByteSink sink_;
    std::unique_ptr<archive, ArchiveDeleter> a_;
};

std::string info_plist(const BundleInfo& b) {
    plist_t dict = plist_new_dict();
    auto set = [&](const char* key, const std::string& value) {
        plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
    };
    set("CFBundleDevelopmentRegion", "English");
    set("CFBundleExecutable", b.id);
    set("CFBundleIdentifier", "audio.kavrel." + b.id + ".vst3");
    set("CFBundleInfoDictionaryVersion", "6.0");
    set("CFBundleName", b.name);
    set("CFBundlePackageType", "BNDL");
    set("CFBundleShortVersionString", b.version);
    set("CFBundleSignature", "????");
    set("CFBundleVersion", b.version);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict, &xml, &length);
    plist_free(dict);
    if (!xml) throw std::runtime_error("cannot write Info.plist");
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

// A class id of 32 upper-case hexadecimal digits, steady for a plug-in id.
std::string upper_hex_id(const std::string& id) {
    std::string hex = sha256_hex("audio.kavrel." + id).substr(0, 32);
    for (char& c : hex)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return hex;
}

std::string module_info(const BundleInfo& b) {
    nlohmann::ordered_json info = {
        {"Name", b.name},
        {"Version", b.version},
        {"Vendor", kVendor},
        {"Factory Info", {{"Vendor", kVendor}, {"URL", "https://kavrel.audio"}}},
        {"Compatibility", nlohmann::ordered_json::array()},
        {"Classes",
         {{{"CID", upper_hex_id(b.id)},
           {"Category", "Audio Module Class"},
           {"Name", b.name},
           {"Vendor", kVendor},
           {"Version", b.version},
           {"SDK Version", "VST 3.7.9"},
           {"Sub Categories", {"Fx"}}}}},
    };
    return info.dump(2) + "\n";
}

// Where the plug-in's binary lies inside Contents for each platform.
std::string binary_path(const BundleInfo& b) {
    if (b.platform == "windows") return "x86_64-win/" + b.id + ".vst3";
    if (b.platform == "macos") return "MacOS/" + b.id;
    return "x86_64-linux/" + b.id + ".so";
}

void write_bundle(ZipWriter& zip, const BundleInfo& b) {
    const std::string root = b.id + ".vst3/";
    const std::string binary = binary_path(b);
    zip.add_folder(root, b.created);
    zip.add_folder(root + "Contents/", b.created);
    zip.add_folder(root + "Contents/Resources/", b.created);
    zip.add_folder(root + "Contents/" + binary.substr(0, binary.find('/') + 1), b.created);
    zip.add_file(root + "Contents/Info.plist", info_plist(b), 0644, b.created);
    zip.add_file(root + "Contents/Resources/moduleinfo.json", module_info(b), 0644, b.created);
    // A binary of a plausible, varying size: 8 to 24 KiB.
    MadeUpBytes source(b.id + "/" + b.version + "/" + b.platform);
    std::string bytes(8 * 1024 + source.next() % (16 * 1024), '\0');
    source.fill(bytes.data(), bytes.size());
    zip.add_file(root + "Contents/" + binary, bytes, 0755, b.created);
}

}  // namespace

std::string bundle_zip(const BundleInfo& bundle) {
    std::string out;
    ZipWriter zip([&](const void* data, size_t size) { out.append(static_cast<const char*>(data), size); }, false);
    write_bundle(zip, bundle);
    zip.finish();
    return out;
}

std::string many_files_zip(const BundleInfo& b, std::uint64_t files, std::uint64_t file_bytes, bool altered) {
    if (files < 4) throw std::runtime_error("a bundle of many files has at least 4");
    std::string out;
    ZipWriter zip([&](const void* data, size_t size) { out.append(static_cast<const char*>(data), size); }, true);
    const std::string root = b.id + ".vst3/";
    const std::string binary = binary_path(b);
    zip.add_folder(root, b.created);
    zip.add_folder(root + "Contents/", b.created);
    zip.add_folder(root + "Contents/Resources/", b.created);
    zip.add_folder(root + "Contents/Resources/data/", b.created);
    zip.add_folder(root + "Contents/" + binary.substr(0, binary.find('/') + 1), b.created);
    zip.add_file(root + "Contents/Info.plist", info_plist(b), 0644, b.created);
    zip.add_file(root + "Contents/Resources/moduleinfo.json", module_info(b), 0644, b.created);
    MadeUpBytes binary_source(b.id + "/" + b.platform);
    std::string bytes(16 * 1024, '\0');
    binary_source.fill(bytes.data(), bytes.size());
    zip.add_file(root + "Contents/" + binary, bytes, 0755, b.created);
    const std::uint64_t resources = files - 3, changing = resources / 2;
    std::string block(file_bytes, '\0');
    for (std::uint64_t i = 0; i < resources; ++i) {
        std::string seed = b.id + "/" + std::to_string(i);
        if (i == changing) seed += "/" + b.version + (altered ? "/altered" : "");
        MadeUpBytes source(seed);
        source.fill(block.data(), block.size());
        char name[32];
        std::snprintf(name, sizeof name, "%06llu.bin", static_cast<unsigned long long>(i));
        zip.add_file(root + "Contents/Resources/data/" + name, block, 0644, b.created);
    }
    zip.finish();
    return out;
}

FileDigest write_big_bundle_zip(const BundleInfo& bundle, std::uint64_t payload_bytes, const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + file.string() + ": " + std::strerror(errno));
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    Sha256 digest;
    FileDigest result;
    ZipWriter zip(
        [&](const void* data, size_t size) {
            digest.update(data, size);
            const char* p = static_cast<const char*>(data);
            for (size_t left = size; left > 0;) {
                ssize_t n = ::write(fd, p, left);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) throw std::runtime_error(std::strerror(errno));
                p += n;
                left -= static_cast<size_t>(n);
            }
            result.size += size;
        },
        true);
    write_bundle(zip, bundle);
    MadeUpBytes source("payload/" + bundle.id + "/" + bundle.version);
    zip.add_generated_file(bundle.id + ".vst3/Contents/Resources/impulse-responses.bin", payload_bytes, source,
                           bundle.created);
    zip.finish();
    closer.release();
    if (::close(fd) != 0) throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
    result.sha256 = digest.hex();
    return result;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.hex();
}

}  // namespace krl::devserver
