// Serves the page's stored files to the web view under the page's own origin.
#pragma once
#include <webkit2/webkit2.h>

#include "shell/page_files.hpp"

namespace krl::shell {

// Registers the page's scheme on the context. `files` must outlive the context. Every
// answer carries its content type and the page's content security policy as headers.
void register_page_scheme(WebKitWebContext* context, const PageFiles& files);

}  // namespace krl::shell
