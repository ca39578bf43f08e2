// A program for the tests of starting programs on Windows: writes the arguments it was
// given, as the system splits its command line, as a JSON array of UTF-8 texts on its
// standard output, and exits with the number given by KRL_ARGS_ECHO_EXIT (default 0).
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

int main() {
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    nlohmann::json list = nlohmann::json::array();
    for (int i = 1; i < count; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, args[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, args[i], -1, text.data(), size, nullptr, nullptr);
        list.push_back(text);
    }
    const std::string out = list.dump() + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    const char* code = std::getenv("KRL_ARGS_ECHO_EXIT");
    return code ? std::atoi(code) : 0;
}
