// Files stored inside the program at build time (see cmake/Embed.cmake).
#pragma once
#include <span>
#include <string_view>

namespace krl::embed {
struct File {
    std::string_view path;  // relative to the folder the files were taken from, with '/'
    std::string_view data;
};
}  // namespace krl::embed

// Declares NS::files(), defined by the generated source of krl_embed(NAMESPACE NS ...).
#define KRL_DECLARE_EMBEDDED(NS) \
    namespace NS { std::span<const krl::embed::File> files(); }
