// The server's answers: every request of the vendor's API and the release files.
#pragma once
#include <functional>
#include <httplib.h>
#include <string>

#include "accounts.hpp"
#include "sample_catalogue.hpp"

namespace krl::devserver {

// Called with the address (as held) and the code each time a code goes out: the stand-in
// for the e-mail.
using CodeMailer = std::function<void(const std::string& email, const std::string& code)>;

// Sets every handler on the server. `base_url` ("http://127.0.0.1:PORT") prefixes the file
// addresses in the answers. The objects must outlive the server.
void add_routes(httplib::Server& server, const Catalogue& catalogue, Accounts& accounts, CodeMailer mailer,
                std::string base_url);

}  // namespace krl::devserver
