// Quoting and encoding of PowerShell scripts: checked against glibc's own UTF-16
// conversion and OpenSSL's base64 decoder, and against the form PowerShell documents.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

#include "manager/system/elevated_scripts.hpp"
#include "manager/elevation/elevation.hpp"

namespace {

std::string decode_base64(const std::string& text) {
    std::string bytes(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return "<not base64>";
    std::size_t pad = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
    bytes.resize(static_cast<std::size_t>(n) - pad);
    return bytes;
}

#ifdef _WIN32
// The system's own converter (iconv is not part of a Windows build).
std::string utf16le_to_utf8(const std::string& bytes) {
    if (bytes.size() % 2) return "<not UTF-16LE>";
    std::wstring units(bytes.size() / 2, L'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                        (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    if (units.empty()) return "";
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units.data(), static_cast<int>(units.size()),
                                         nullptr, 0, nullptr, nullptr);
    if (size <= 0) return "<not UTF-16LE>";
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units.data(), static_cast<int>(units.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}
#else
std::string utf16le_to_utf8(const std::string& bytes) {
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    std::string out(bytes.size() * 2 + 4, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size(), out_left = out.size();
    char* dst = out.data();
    std::size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1)) return "<not UTF-16LE>";
    out.resize(out.size() - out_left);
    return out;
}
#endif

// PowerShell ends a single-quoted string at the apostrophe and at the four typographic single
// quotes; each is doubled as itself, so the text reads back unchanged, and nothing else is.
TEST(PowerShellQuote, DoublesSingleQuotesOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"O\u2018Neil", "'O\u2018\u2018Neil'"},
        {"O\u2019Neil", "'O\u2019\u2019Neil'"},
        {"O\u201ANeil", "'O\u201A\u201ANeil'"},
        {"O\u201BNeil", "'O\u201B\u201BNeil'"},
        {"'\u2019'", "'''\u2019\u2019'''"},
        {"\u2020\u201C\"$x`", "'\u2020\u201C\"$x`'"},  // neighbours and double quotes are left alone
        {R"(C:\Program Files\Common Files\VST3)", R"('C:\Program Files\Common Files\VST3')"},
        {R"(C:\Users\O'Neil\VST3)", R"('C:\Users\O''Neil\VST3')"},
        {"''", "''''''"},
        {"", "''"},
        {R"($env:X "a" `b` ; Remove-Item)", R"('$env:X "a" `b` ; Remove-Item')"},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(krl::ps_quote(text), quoted) << text;
}

TEST(PowerShellEncode, Utf16LittleEndianInBase64) {
    // The example PowerShell's own help gives for -EncodedCommand.
    EXPECT_EQ(krl::encode_command("dir \"c:\\program files\" "),
              "ZABpAHIAIAAiAGMAOgBcAHAAcgBvAGcAcgBhAG0AIABmAGkAbABlAHMAIgAgAA==");
    EXPECT_EQ(krl::encode_command(""), "");
    EXPECT_EQ(krl::encode_command("a"), "YQA=");  // one unit: padding of one "="

    // Scripts with quotes, dollar signs, line feeds, non-Latin letters and a character
    // beyond the 16-bit range come back unchanged, in one line of base64.
    const std::vector<std::string> scripts = {
        "$ErrorActionPreference = 'Stop'\nRemove-Item -LiteralPath 'C:\\x''y' -Recurse -Force",
        "Write-Output \"$($env:USERNAME)\"\r\n`t",
        "Папка «Плагины» \xF0\x9F\x8E\xB9 \xE2\x82\xAC",
    };
    for (const auto& script : scripts) {
        const auto encoded = krl::encode_command(script);
        EXPECT_EQ(encoded.find('\n'), std::string::npos);
        EXPECT_EQ(encoded.size() % 4, 0u);
        EXPECT_EQ(utf16le_to_utf8(decode_base64(encoded)), script);
    }
}

TEST(PowerShellEncode, InvalidUtf8BecomesReplacementCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},          // a stray byte
        {"\xC3", "\xEF\xBF\xBD"},                      // cut short
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a lone surrogate
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(utf16le_to_utf8(decode_base64(krl::encode_command(text))), expected);
}

}  // namespace
