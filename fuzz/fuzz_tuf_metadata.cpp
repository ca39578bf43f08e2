// The signed catalogue's readers take a server's bytes before anything about them is
// trusted: they must take any bytes without crashing, refuse only with TrustError, and
// what they read must be canonical in a stable way (the signed bytes of what was read
// read back to the same canonical bytes).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manager/trust/canonical_json.hpp"
#include "manager/trust/metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    krl::trust::Envelope envelope;
    try {
        envelope = krl::trust::read_envelope(bytes);
    } catch (const krl::trust::TrustError&) {
        return 0;
    }
    // The canonical form is a fixed point: reading it again gives the same bytes. (Canonical
    // JSON writes control characters in texts as raw bytes, which JSON readers refuse, so
    // such a text has no second reading to compare.)
    if (std::any_of(envelope.canonical.begin(), envelope.canonical.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return 0;
    const std::string again = "{\"signatures\":[],\"signed\":" + envelope.canonical + "}";
    krl::trust::Envelope reread;
    try {
        reread = krl::trust::read_envelope(again);
    } catch (const krl::trust::TrustError&) {
        std::abort();
    }
    if (reread.canonical != envelope.canonical) std::abort();
    // Every role reader either reads or refuses with TrustError; a root that reads counts
    // signatures without crashing.
    try {
        const auto root = krl::trust::read_root(envelope);
        (void)krl::trust::meets_threshold(envelope, root, "root");
    } catch (const krl::trust::TrustError&) {
    }
    try { (void)krl::trust::read_timestamp(envelope); } catch (const krl::trust::TrustError&) {}
    try { (void)krl::trust::read_snapshot(envelope); } catch (const krl::trust::TrustError&) {}
    try { (void)krl::trust::read_targets(envelope); } catch (const krl::trust::TrustError&) {}
    return 0;
}
