// Junctions and symbolic links for tests of code that must never follow them. Wine cannot
// make either; a test that needs one skips with the reason instead.
#pragma once
#include <filesystem>
#include <string>

namespace krl::test {

// Makes `link` a junction (a mount-point reparse point) to the folder `target`, the kind
// any account may create. Gives "" or why it could not.
std::string make_junction(const std::filesystem::path& link, const std::filesystem::path& target);

// Makes `link` a symbolic link to `target` (a folder link when `folder`). Windows allows it
// to administrators and in developer mode. Gives "" or why it could not.
std::string make_symlink(const std::filesystem::path& link, const std::filesystem::path& target, bool folder);

}  // namespace krl::test

// Skips the running test when the link could not be made.
#define KRL_REQUIRE_LINK(expr)                                  \
    do {                                                        \
        const std::string krl_link_problem = (expr);            \
        if (!krl_link_problem.empty()) GTEST_SKIP() << krl_link_problem; \
    } while (0)
