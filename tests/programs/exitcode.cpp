// A program of the instrument that only ends with an exit code: the number on its command line,
// or, when it is started without one, the number in "\ROMDisk\exitcode.txt" (0 when that file
// is missing). Tests install it under the name of a check program or an installer.
#include "ce/kernel.h"
#include "ce/winmain.h"

namespace {

// The leading decimal digits of the text, after blanks; 0 when there are none.
int LeadingNumber(const char16_t* text, bool* found) {
    while (*text == u' ') {
        ++text;
    }
    int value = 0;
    *found = false;
    for (; *text >= u'0' && *text <= u'9' && value < 100000; ++text) {
        value = value * 10 + (*text - u'0');
        *found = true;
    }
    return value;
}

int CodeFromFile() {
    HANDLE f = CreateFileW(u"\\ROMDisk\\exitcode.txt", GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        return 0;
    }
    char bytes[16] = {};
    DWORD got = 0;
    ReadFile(f, bytes, sizeof bytes - 1, &got, nullptr);
    CloseHandle(f);
    char16_t text[16] = {};
    for (DWORD i = 0; i < got; ++i) {
        text[i] = static_cast<unsigned char>(bytes[i]);
    }
    bool found = false;
    return LeadingNumber(text, &found);
}

} // namespace

int WinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    bool found = false;
    int code = commandLine != nullptr ? LeadingNumber(commandLine, &found) : 0;
    return found ? code : CodeFromFile();
}
