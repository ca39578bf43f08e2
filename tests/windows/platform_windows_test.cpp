// The Win32 platform layer on its own: environment, error texts, owner-only folders and
// files, the removal walk that never enters a link, links, and starting programs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <map>
#include <thread>

#include "manager/base/settings.hpp"
#include "manager/system/system_settings.hpp"
#include "platform/platform.hpp"
#include "support/test_support.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

namespace fs = std::filesystem;
using krl::test::EnvGuard;
using krl::test::ScratchDir;

namespace {

TEST(WindowsEnvironment, NamesIgnoreCaseAndEmptyIsNotUnset) {
    EnvGuard env;
    env.set("Krl_Test_Value", "C:\\Program Files\\x");
    EXPECT_EQ(krl::platform::env_os_value("KRL_TEST_VALUE"), fs::path(L"C:\\Program Files\\x"));
    EXPECT_EQ(krl::platform::env_unicode_value("krl_test_value"), "C:\\Program Files\\x");

    env.set("KRL_SERVER", "").set("krl_server", "http://127.0.0.1:9");  // the same variable
    EXPECT_EQ(krl::server_url(), "http://127.0.0.1:9");

    env.set("KRL_TEST_VALUE", "");
    EXPECT_EQ(krl::platform::env_os_value("KRL_TEST_VALUE"), fs::path());
    EXPECT_EQ(krl::platform::env_unicode_value("KRL_TEST_VALUE"), "");
    env.unset("KRL_TEST_VALUE");
    EXPECT_EQ(krl::platform::env_os_value("KRL_TEST_VALUE"), std::nullopt);
    EXPECT_EQ(krl::platform::env_unicode_value("KRL_TEST_VALUE"), std::nullopt);
}

TEST(WindowsEnvironment, UnpairedSurrogateIsAPathButNotText) {
    EnvGuard env;
    env.set("KRL_TEST_VALUE", "");
    SetEnvironmentVariableW(L"KRL_TEST_VALUE", L"caf\xD800");
    EXPECT_EQ(krl::platform::env_os_value("KRL_TEST_VALUE")->native(), std::wstring(L"caf\xD800"));
    EXPECT_EQ(krl::platform::env_unicode_value("KRL_TEST_VALUE"), std::nullopt);

    SetEnvironmentVariableW(L"KRL_TEST_VALUE", L"Stra\x00DF" L"e \xD83C\xDFB9");  // ß and a paired surrogate
    EXPECT_EQ(krl::platform::env_unicode_value("KRL_TEST_VALUE"), "Stra\xC3\x9F" "e \xF0\x9F\x8E\xB9");
}

TEST(WindowsSystem, ErrorTextsAndOwnPaths) {
    for (int code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
        const std::string text = krl::platform::os_error_text(code);
        const std::string tail = " (os error " + std::to_string(code) + ")";
        ASSERT_GT(text.size(), tail.size()) << text;
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    }
    // A C library code from the standard library is described as such, not as the Windows
    // error that happens to share its number (13 is "The data is invalid." there).
    const auto generic = krl::platform::os_error_text(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(generic, std::generic_category().message(EACCES) + " (os error " + std::to_string(EACCES) + ")");

    const auto program = krl::platform::program_path();
    ASSERT_TRUE(program);
    EXPECT_EQ(program->extension(), ".exe");
    EXPECT_TRUE(fs::exists(*program));
    EXPECT_TRUE(fs::is_directory(krl::platform::temp_dir()));
    EXPECT_EQ(krl::platform::process_id(), GetCurrentProcessId());
    EXPECT_EQ(krl::platform::platform_name(), "windows");
}

// The access list of a file or folder: whether it is protected from inheritance, and the
// trustees of its entries as SID texts.
struct AccessList {
    bool protected_ = false;
    std::vector<std::wstring> trustees;
};

AccessList access_list(const fs::path& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    AccessList result;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return result;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    result.protected_ = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        LPWSTR sid = nullptr;
        if (ConvertSidToStringSidW(&allowed->SidStart, &sid)) {
            result.trustees.emplace_back(sid);
            LocalFree(sid);
        }
    }
    LocalFree(descriptor);
    return result;
}

TEST(WindowsFiles, OwnerOnlyFoldersAndFiles) {
    ScratchDir dir;
    const auto folder = dir / "a" / "b";
    ASSERT_EQ(krl::platform::create_folders(folder, true).value(), 0);
    ASSERT_EQ(krl::platform::create_folders(folder, true).value(), 0);  // already there
    const auto file = folder / "session.json";
    ASSERT_EQ(krl::platform::write_file(file, "one", true).value(), 0);
    ASSERT_EQ(krl::platform::write_file(file, "two", true).value(), 0);
    EXPECT_EQ(krl::test::read_file(file), "two");

    if (krl::test::running_under_wine())
        GTEST_SKIP() << "Wine keeps no access lists on its files; the owner-only rights are checked on Windows";
    const std::vector<std::wstring> only_me = {krl::test::own_account_sid()};
    for (const auto& path : {dir / "a", folder, file}) {
        const auto acl = access_list(path);
        EXPECT_TRUE(acl.protected_) << path;
        EXPECT_EQ(acl.trustees, only_me) << path;
    }
}

TEST(WindowsFiles, FolderCreationErrors) {
    ScratchDir dir;
    krl::test::write_file(dir / "plain", "x");
    EXPECT_EQ(krl::platform::create_folders(dir / "plain", false).value(), ERROR_ALREADY_EXISTS);
    const int rc = krl::platform::create_folders(dir / "plain" / "sub", false).value();
    EXPECT_NE(rc, 0);
    EXPECT_NE(krl::platform::write_file(dir / "plain" / "sub" / "f", "x", false).value(), 0);
}

TEST(WindowsRemoveTree, RemovesNestedReadOnlyContentsAndMissingIsFine) {
    ScratchDir dir;
    const auto tree = dir / "Bundle.vst3";
    krl::test::write_file(tree / "Contents" / "x86_64-win" / "Bundle.vst3", "binary");
    krl::test::write_file(tree / "Contents" / "Resources" / "moduleinfo.json", "{}");
    const auto locked = tree / "Contents" / "read-only.txt";
    krl::test::write_file(locked, "x");
    ASSERT_TRUE(SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetFileAttributesW((tree / "Contents").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));

    EXPECT_EQ(krl::platform::remove_tree(tree).value(), 0);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(krl::platform::remove_tree(tree).value(), 0);  // nothing there
    krl::test::write_file(dir / "file", "x");
    EXPECT_EQ(krl::platform::remove_tree(dir / "file").value(), 0);
    EXPECT_FALSE(fs::exists(dir / "file"));
}

TEST(WindowsRemoveTree, LongPaths) {
    ScratchDir dir;
    fs::path deep = dir / "top";
    while (deep.native().size() < 400) deep /= std::string(40, 'd');
    ASSERT_EQ(krl::platform::create_folders(deep, false).value(), 0);
    ASSERT_EQ(krl::platform::write_file(deep / "f.txt", "x", false).value(), 0);
    EXPECT_EQ(krl::platform::remove_tree(dir / "top").value(), 0);
    EXPECT_FALSE(fs::exists(dir / "top"));
}

TEST(WindowsRemoveTree, OpenFileStopsTheRemoval) {
    ScratchDir dir;
    const auto tree = dir / "Bundle.vst3";
    const auto held = tree / "Contents" / "held.dll";
    krl::test::write_file(held, "x");
    // As a DAW holds a loaded plug-in: open without sharing deletion.
    HANDLE handle = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    const int rc = krl::platform::remove_tree(tree).value();
    CloseHandle(handle);
    EXPECT_EQ(rc, ERROR_SHARING_VIOLATION) << krl::platform::os_error_text(rc);
    EXPECT_TRUE(fs::exists(held));
    EXPECT_EQ(krl::platform::remove_tree(tree).value(), 0);
}

// The heart of it: a junction or folder link inside the tree goes, what it points to stays.
TEST(WindowsRemoveTree, NeverEntersALink) {
    ScratchDir dir;
    const auto build = dir / "build" / "Synth.vst3";
    krl::test::write_file(build / "Contents" / "keep.txt", "developer's build");
    const auto tree = dir / "tree";
    krl::test::write_file(tree / "a.txt", "x");
    KRL_REQUIRE_LINK(krl::test::make_junction(tree / "junction", build));

    EXPECT_EQ(krl::platform::remove_tree(tree).value(), 0);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(krl::test::read_file(build / "Contents" / "keep.txt"), "developer's build");

    // A junction given as the path itself is removed as a link.
    KRL_REQUIRE_LINK(krl::test::make_junction(dir / "direct", build));
    EXPECT_EQ(krl::platform::remove_tree(dir / "direct").value(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "direct")));
    EXPECT_TRUE(fs::exists(build / "Contents" / "keep.txt"));
}

// Wine makes no junctions, but a symbolic link of the Unix host shows under Wine as a folder
// marked as a reparse point, which a walk that follows links would empty. Wine cannot
// delete that link itself, so the removal may fail; what it points to must stay whole.
TEST(WindowsRemoveTree, UnderWineAHostLinkIsNotEntered) {
    if (!krl::test::running_under_wine()) GTEST_SKIP() << "on Windows the junction and symbolic link cases cover this";
    ScratchDir dir;
    const auto build = dir / "build" / "Synth.vst3";
    krl::test::write_file(build / "Contents" / "keep.txt", "developer's build");
    const auto tree = dir / "tree";
    krl::test::write_file(tree / "a" / "b.txt", "x");
    KRL_REQUIRE_LINK(krl::test::make_host_folder_link(tree / "a" / "linked.vst3", build));
    ASSERT_TRUE(GetFileAttributesW((tree / "a" / "linked.vst3").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);

    const int rc = krl::platform::remove_tree(tree).value();
    EXPECT_EQ(krl::test::read_file(build / "Contents" / "keep.txt"), "developer's build");
    if (rc == 0) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    } else {
        // Wine refused to delete the link, and the walk stopped there.
        EXPECT_TRUE(fs::exists(fs::symlink_status(tree / "a" / "linked.vst3"))) << krl::platform::os_error_text(rc);
    }
    EXPECT_EQ(krl::test::remove_host_link(tree / "a" / "linked.vst3"), "");
}

TEST(WindowsRemoveTree, NeverEntersASymbolicLink) {
    ScratchDir dir;
    const auto build = dir / "build";
    krl::test::write_file(build / "keep.txt", "x");
    const auto tree = dir / "tree";
    krl::test::write_file(tree / "a.txt", "x");
    KRL_REQUIRE_LINK(krl::test::make_symlink(tree / "folder-link", build, true));
    KRL_REQUIRE_LINK(krl::test::make_symlink(tree / "file-link", build / "keep.txt", false));
    EXPECT_EQ(krl::platform::remove_tree(tree).value(), 0);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(krl::test::read_file(build / "keep.txt"), "x");
}

TEST(WindowsFiles, CopyFileKeepsAttributesAndNeverReplaces) {
    ScratchDir dir;
    krl::test::write_file(dir / "from", "new data");
    ASSERT_TRUE(SetFileAttributesW((dir / "from").c_str(), FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(krl::platform::copy_file(dir / "from", dir / "new").value(), 0);
    EXPECT_EQ(krl::test::read_file(dir / "new"), "new data");
    EXPECT_TRUE(GetFileAttributesW((dir / "new").c_str()) & FILE_ATTRIBUTE_HIDDEN);
    // Something already at the target stays as it is.
    krl::test::write_file(dir / "to", "old data that is longer");
    EXPECT_TRUE(krl::platform::is_already_exists(krl::platform::copy_file(dir / "from", dir / "to")));
    EXPECT_EQ(krl::test::read_file(dir / "to"), "old data that is longer");
    EXPECT_EQ(krl::platform::copy_file(dir / "missing", dir / "to2").value(), ERROR_FILE_NOT_FOUND);
}

}  // namespace

namespace {

// The path of the argument echo as this Windows program must write it.
std::string args_echo() { return fs::path(KRL_ARGS_ECHO).make_preferred().string(); }

TEST(WindowsPrograms, ArgumentsArriveExactlyAsGiven) {
    const std::vector<std::string> args = {
        "plain", "two words", "", "quote\"inside", "ends with backslash\\", "back\\\\slashes\\\\\"quoted",
        "C:\\Program Files\\Common Files\\VST3\\", "tab\there", "Кириллица и ü", "-EncodedCommand", "'single'",
    };
    std::vector<std::string> argv = {args_echo()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    const auto result = krl::platform::run_program(argv, &output);
    ASSERT_EQ(result.start_error.value(), 0) << krl::platform::os_error_text(result.start_error);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(nlohmann::json::parse(output), nlohmann::json(args)) << output;
}

TEST(WindowsPrograms, ExitCodesAndProgramsThatCannotStart) {
    EnvGuard env;
    env.set("KRL_ARGS_ECHO_EXIT", "3");
    std::string output;
    auto result = krl::platform::run_program({args_echo()}, &output);
    EXPECT_EQ(result.start_error.value(), 0);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(output, "[]\n");
    result = krl::platform::run_program({args_echo()});  // nothing collected: the output goes nowhere
    EXPECT_EQ(result.exit_code, 3);

    ScratchDir dir;
    result = krl::platform::run_program({(dir / "missing.exe").string(), "x"});
    EXPECT_EQ(result.start_error.value(), ERROR_FILE_NOT_FOUND) << krl::platform::os_error_text(result.start_error);
    result = krl::platform::run_program({"krl-no-such-program-anywhere.exe"});
    EXPECT_NE(result.start_error.value(), 0);
}

TEST(WindowsPrograms, TwoRunsAtOnceEachSeeTheEndOfTheirOwnOutput) {
    // Each run's pipe reaches only its own child: neither waits for the other's to end.
    std::string first, second;
    std::thread other([&] { krl::platform::run_program({args_echo(), "first"}, &first); });
    krl::platform::run_program({args_echo(), "second"}, &second);
    other.join();
    EXPECT_EQ(first, "[\"first\"]\n");
    EXPECT_EQ(second, "[\"second\"]\n");
}

TEST(WindowsFiles, EntriesLinksAndFinalPaths) {
    using krl::platform::EntryKind;
    ScratchDir dir;
    krl::test::write_file(dir / "folder" / "file.txt", "x");
    EXPECT_TRUE(krl::platform::entry_exists(dir / "folder"));
    EXPECT_TRUE(krl::platform::is_plain_folder(dir / "folder"));
    EXPECT_FALSE(krl::platform::is_plain_folder(dir / "folder" / "file.txt"));
    EXPECT_FALSE(krl::platform::is_link(dir / "folder"));
    EXPECT_FALSE(krl::platform::entry_exists(dir / "missing"));
    EXPECT_EQ(krl::platform::final_path(dir / "missing"), std::nullopt);
    const auto real = krl::platform::final_path(dir / "folder" / ".." / "folder" / "file.txt");
    ASSERT_TRUE(real);
    EXPECT_EQ(real->filename(), "file.txt");
    EXPECT_TRUE(real->is_absolute());
    EXPECT_EQ(krl::platform::entry_kind(dir / "folder"), EntryKind::other);
    EXPECT_EQ(krl::platform::entry_kind(dir / "folder" / "file.txt"), EntryKind::other);
    EXPECT_EQ(krl::platform::entry_kind(dir / "missing"), EntryKind::none);
    std::string bytes = "old";
    EXPECT_EQ(krl::platform::read_file(dir / "folder" / "file.txt", bytes).value(), 0);
    EXPECT_EQ(bytes, "x");
    EXPECT_EQ(krl::platform::read_file(dir / "missing", bytes).value(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(krl::platform::list_folder(dir / "missing").has_value());

    KRL_REQUIRE_LINK(krl::test::make_junction(dir / "junction", dir / "folder"));
    EXPECT_TRUE(krl::platform::is_link(dir / "junction"));
    EXPECT_EQ(krl::platform::entry_kind(dir / "junction"), EntryKind::development_link);
    EXPECT_FALSE(krl::platform::is_plain_folder(dir / "junction"));
    EXPECT_EQ(krl::platform::final_path(dir / "junction" / "file.txt"), real);
    KRL_REQUIRE_LINK(krl::test::make_junction(dir / "dangling", dir / "nowhere"));
    EXPECT_TRUE(krl::platform::entry_exists(dir / "dangling"));
    EXPECT_EQ(krl::platform::entry_kind(dir / "dangling"), EntryKind::development_link);
    EXPECT_EQ(krl::platform::final_path(dir / "dangling"), std::nullopt);
    // The listing tells the links from the rest by the tags it carries, as entry_kind does.
    const auto listed = krl::platform::list_folder(dir.path());
    ASSERT_TRUE(listed);
    std::map<std::string, EntryKind> kinds;
    for (const auto& entry : *listed) kinds[entry.name] = entry.kind;
    EXPECT_EQ(kinds, (std::map<std::string, EntryKind>{{"dangling", EntryKind::development_link},
                                                       {"folder", EntryKind::other},
                                                       {"junction", EntryKind::development_link}}));
}

TEST(WindowsFiles, PrivateFoldersAndNewFilesNeverReuseWhatIsThere) {
    ScratchDir dir;
    EXPECT_EQ(krl::platform::create_private_folder(dir / "work").value(), 0);
    EXPECT_EQ(krl::platform::create_private_folder(dir / "work").value(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(krl::platform::create_new_file(dir / "key", "secret\n", true).value(), 0);
    EXPECT_EQ(krl::platform::create_new_file(dir / "key", "other\n", true).value(), ERROR_FILE_EXISTS);
    EXPECT_EQ(krl::test::read_file(dir / "key"), "secret\n");

    krl::platform::OutputFile out;
    ASSERT_EQ(out.open(dir / "download.bin").value(), 0);
    EXPECT_EQ(out.write("abc", 3).value(), 0);
    EXPECT_EQ(out.write("def", 3).value(), 0);
    EXPECT_EQ(out.close().value(), 0);
    EXPECT_EQ(krl::test::read_file(dir / "download.bin"), "abcdef");
    EXPECT_EQ(out.open(dir / "missing" / "x.bin").value(), ERROR_PATH_NOT_FOUND);
}

TEST(WindowsSystem, VendorFolderDefaultsAndTheSystemsName) {
    EnvGuard env;
    env.unset("CommonProgramFiles");
    EXPECT_EQ(krl::platform::default_vst3_root(), fs::path(L"C:\\Program Files\\Common Files\\VST3"));
    env.set("COMMONPROGRAMFILES", "D:\\Common");
    EXPECT_EQ(krl::platform::default_vst3_root(), fs::path(L"D:\\Common\\VST3"));
    EXPECT_EQ(krl::platform::system_display_name(), "Windows");
    EXPECT_EQ(krl::platform::executable_suffix(), ".exe");
}

}  // namespace
