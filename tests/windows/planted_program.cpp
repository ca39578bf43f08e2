// A program planted in the current folder under a system program's name (whoami.exe,
// powershell.exe): it answers as whoami would, with an identifier of its own, and leaves a
// file beside itself, so a test sees whether the program ever started it.
#include <cstdio>
#include <windows.h>

int wmain() {
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        wchar_t marker[MAX_PATH + 16];
        swprintf(marker, MAX_PATH + 16, L"%ls.ran", self);
        HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
    std::fputs("\"planted\\user\",\"S-1-5-21-6-6-6-1001\"\r\n", stdout);
    return 0;
}
