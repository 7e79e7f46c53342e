// A program of the instrument that only ends with an exit code: the number on its command line,
// or, when it is started without one, the number in "\ROMDisk\exitcode.txt" (0 when that file
// is missing). Tests install it under the name of a check program or an installer. The number
// may take all 32 bits (4294967295 is -1); it is returned from WinMain, or given to ExitProcess
// when the command line starts with "exit ". The command line "kill" ends it by SIGKILL instead.
#include "ce/kernel.h"
#include "ce/winmain.h"

#include <csignal>
#include <cstdint>
#include <string_view>

namespace {

// The leading decimal digits of the text, after blanks, as an unsigned 32-bit number (larger
// numbers give 0xFFFFFFFF); 0 when there are none.
std::uint32_t LeadingNumber(const char16_t* text, bool* found) {
    while (*text == u' ') {
        ++text;
    }
    std::uint64_t value = 0;
    *found = false;
    for (; *text >= u'0' && *text <= u'9'; ++text) {
        value = value * 10 + static_cast<std::uint64_t>(*text - u'0');
        if (value > 0xFFFFFFFFu) {
            value = 0xFFFFFFFFu;
        }
        *found = true;
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t CodeFromFile() {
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
    std::u16string_view line = commandLine != nullptr ? commandLine : u"";
    if (line == u"kill") {
        std::raise(SIGKILL);
    }
    const bool viaExitProcess = line.substr(0, 5) == u"exit ";
    bool found = false;
    std::uint32_t code = LeadingNumber(line.data() + (viaExitProcess ? 5 : 0), &found);
    if (!found) {
        code = CodeFromFile();
    }
    if (viaExitProcess) {
        ExitProcess(code);
    }
    return static_cast<int>(code);
}
