// Signing in with an e-mailed code, and signing out.
#pragma once
#include <string>

namespace krl {

void send_code(const std::string& email);
// Gives the address now signed in.
std::string sign_in(const std::string& email, const std::string& code);
// Never fails.
void sign_out();

}  // namespace krl
