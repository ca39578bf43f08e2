// Stands in for powershell.exe when a test puts it where the program looks for the system's
// PowerShell: it does what an update's installer starter would, as a program of the account
// that wants to swap the installer would do it. It tries to write the installer
// (KRL_STANDIN_INSTALLER), to move another file over it (KRL_STANDIN_OTHER), to remove it and
// to rename its folder; writes each attempt's error number (0: it worked) and the bytes it
// then finds at the installer's path, as JSON, to KRL_STANDIN_REPORT; then writes the line in
// KRL_STANDIN_SAYS ("started" when it is not set) as the starter's first line, and exits.
#include <windows.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace {

std::wstring wide(const char* text) {
    if (!text) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(size > 0 ? size - 1 : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
    return out;
}

DWORD outcome(BOOL worked) { return worked ? 0 : GetLastError(); }

}  // namespace

int main() {
    const std::wstring installer = wide(std::getenv("KRL_STANDIN_INSTALLER"));
    const std::wstring other = wide(std::getenv("KRL_STANDIN_OTHER"));
    const std::wstring report = wide(std::getenv("KRL_STANDIN_REPORT"));
    nlohmann::json result;
    if (!installer.empty()) {
        HANDLE writer = CreateFileW(installer.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        result["write"] = writer == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (writer != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(writer, "evil", 4, &written, nullptr);
            CloseHandle(writer);
        }
        result["replace"] = outcome(MoveFileExW(other.c_str(), installer.c_str(), MOVEFILE_REPLACE_EXISTING));
        result["delete"] = outcome(DeleteFileW(installer.c_str()));
        const std::wstring folder = installer.substr(0, installer.find_last_of(L"\\/"));
        const std::wstring moved = folder + L".moved";
        const DWORD renamed = outcome(MoveFileExW(folder.c_str(), moved.c_str(), 0));
        result["rename_folder"] = renamed;
        if (renamed == 0) MoveFileExW(moved.c_str(), folder.c_str(), 0);  // as it was, for the report below
        std::string bytes;
        HANDLE reader = CreateFileW(installer.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (reader != INVALID_HANDLE_VALUE) {
            char block[4096];
            DWORD got = 0;
            while (ReadFile(reader, block, sizeof block, &got, nullptr) && got > 0) bytes.append(block, got);
            CloseHandle(reader);
        }
        result["bytes"] = bytes;
    }
    if (!report.empty()) {
        const std::string text = result.dump();
        HANDLE file = CreateFileW(report.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        if (file != INVALID_HANDLE_VALUE) {
            WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
            CloseHandle(file);
        }
    }
    const char* says = std::getenv("KRL_STANDIN_SAYS");
    const std::string line = std::string(says ? says : "started") + (says && !*says ? "" : "\r\n");
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return 0;
}
