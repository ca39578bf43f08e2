// How versions are ordered: split at every "." and "-", the pieces compared as numbers from
// the left, a missing piece counting 0; a is newer than b when, at the first piece that
// differs, a's is the greater. The two kinds of version read a piece differently:
// - plug-in releases (the catalogue, `krl products`, and the page's own `newer`, which
//   tests hold to the same table of cases): the piece's leading decimal digits, of any
//   length; a piece without leading digits is 0;
// - the manager's own releases (`is_newer_version`): an optional "+" and then decimal
//   digits only, up to 18446744073709551615; any other piece is 0.
#pragma once
#include <string_view>

namespace krl {

// True when plug-in version a is newer than b.
bool is_newer_plugin_version(std::string_view a, std::string_view b);

// True when manager version a is newer than b.
bool is_newer_version(std::string_view a, std::string_view b);

}  // namespace krl
