// Changing plug-in folders the account may not write: the write test, the plain file
// operations beside it, and running one fixed script with administrator rights (the
// system's consent prompt). The script texts themselves are in elevated_scripts.hpp.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace krl {

// A path as UTF-8 text, as it is written in scripts and error texts.
std::string path_text(const std::filesystem::path& path);

// The text as a PowerShell single-quoted string: every single quote doubled, the whole
// enclosed in single quotes.
std::string ps_quote(std::string_view text);

// The UTF-8 text as PowerShell's -EncodedCommand takes it: UTF-16 little-endian code
// units without a byte-order mark, in standard base64 with its "=" padding and no line
// breaks. Invalid UTF-8 sequences become U+FFFD.
std::string encode_command(std::string_view text);

}  // namespace krl
