// A small program of the instrument for end-to-end tests. Its command line is a verb and the
// verb's text:
//   write PATH TEXT     create PATH and write TEXT; exit code = last error (0 on success)
//   write-durable PATH TEXT  the same, then flush the file and the folder that holds its name
//   read PATH           print the file's bytes to stdout; exit code = last error
//   echo CODE ...       store the whole command line as UTF-16 in \ROMDisk\echo.bin, exit CODE
//   spawn MODULE|LINE   start MODULE with exactly LINE, wait, print "exit N"
//   relaunch PATH|LINE  register PATH with LINE to be started after the next restart
//   restart VALUE       send the restart command; prints "returned" if the call came back
//   restart-and-end V   send the restart command and end at once, before the restart
//   status              print the GIO1 status word
//   gio-write-on-read   send the restart command through a port opened for reading, twice
//                       (the second port's open is posted: the first open allowed that)
//   reg-set KEY NAME TEXT  create HKEY_LOCAL_MACHINE\KEY and set its text value NAME to TEXT
//   reg-get KEY NAME    print the text value NAME of HKEY_LOCAL_MACHINE\KEY ("none" without one)
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/winmain.h"
#include "channels/device_port.h"
#include "probe_text.h"
#include "wire/gio.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::u16string Rest(const std::u16string& line, std::size_t from) {
    return from < line.size() ? line.substr(from) : std::u16string();
}

using probe_text::Narrow;

// Flushes the folder that holds path's name: the name is then on the disk.
bool FlushFolderOf(const std::u16string& path) {
    const std::u16string folder = path.substr(0, path.rfind(u'\\'));
    HANDLE f = CreateFileW(folder.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool ok = f != INVALID_HANDLE_VALUE && FlushFileBuffers(f);
    if (f != INVALID_HANDLE_VALUE) {
        CloseHandle(f);
    }
    return ok;
}

int Write(const std::u16string& args, bool durable) {
    std::size_t blank = args.find(u' ');
    std::u16string path = args.substr(0, blank);
    std::string text = Narrow(Rest(args, blank == std::u16string::npos ? args.size() : blank + 1));
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        std::printf("error %u\n", e);
        return static_cast<int>(e);
    }
    DWORD written = 0;
    BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    if (ok && durable) {
        ok = FlushFileBuffers(f);
    }
    DWORD e = ok ? 0 : GetLastError();
    CloseHandle(f);
    if (ok && durable && !FlushFolderOf(path)) {
        ok = FALSE;
        e = GetLastError();
    }
    std::printf(ok ? "ok\n" : "error %u\n", e);
    return static_cast<int>(e);
}

int Read(const std::u16string& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        std::printf("error %u\n", e);
        return static_cast<int>(e);
    }
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(f, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        std::fwrite(buffer, 1, got, stdout);
    }
    CloseHandle(f);
    return 0;
}

int Echo(const std::u16string& line, const std::u16string& args) {
    HANDLE f = CreateFileW(u"\\ROMDisk\\echo.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(f, line.data(), static_cast<DWORD>(line.size() * 2), &written, nullptr);
        CloseHandle(f);
    }
    return std::stoi(Narrow(args.substr(0, args.find(u' '))));
}

int Spawn(const std::u16string& args) {
    std::size_t bar = args.find(u'|');
    if (bar == std::u16string::npos) {
        return 87;
    }
    std::u16string module = args.substr(0, bar);
    std::u16string childLine = args.substr(bar + 1);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(module.c_str(), childLine.c_str(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, nullptr, &pi)) {
        DWORD e = GetLastError();
        std::printf("error %u\n", e);
        return static_cast<int>(e);
    }
    DWORD wait = WaitForSingleObject(pi.hProcess, 30000);
    DWORD code = 0;
    BOOL got = GetExitCodeProcess(pi.hProcess, &code);
    std::printf("wait %u exit %u got %d\n", wait, code, got);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}

int Relaunch(const std::u16string& args) {
    std::size_t bar = args.find(u'|');
    if (bar == std::u16string::npos) {
        return 87;
    }
    RelaunchRequest request;
    if (!BuildRelaunchRequest(args.substr(0, bar), args.substr(bar + 1), request)) {
        std::printf("does not fit\n");
        return 1;
    }
    DWORD result = 0;
    bool ok = GioControlWrite(IOCTL_GIO_COMMAND, request.bytes, request.size, &result, 0, nullptr);
    std::printf("relaunch %d result %u size %u\n", ok ? 1 : 0, result, request.size);
    return ok ? 0 : 1;
}

int Restart(const std::u16string& args, bool wait) {
    bool ok = GioSendValue(IOCTL_GIO_COMMAND, static_cast<DWORD>(std::stoul(Narrow(args))));
    std::printf("restart %d error %u\n", ok ? 1 : 0, ok ? 0u : GetLastError());
    std::fflush(stdout);
    if (ok && wait) {
        Sleep(10000); // the restart ends this program before
    }
    return ok ? 0 : 1;
}

int Status() {
    DWORD word = 0;
    bool ok = GioReadValue(IOCTL_GIO_STATUS, &word);
    std::printf("status %d word 0x%X\n", ok ? 1 : 0, word);
    return 0;
}

int WriteOnReadPort() {
    for (int i = 0; i < 2; ++i) {
        DWORD value = 1;
        bool ok = GioControlRead(IOCTL_GIO_COMMAND, &value, sizeof(value), nullptr, 0, nullptr);
        std::printf("write on read port %d error %u\n", ok ? 1 : 0, ok ? 0u : GetLastError());
    }
    return 0;
}

// The words of args: the first count - 1 separated by blanks, the last the rest of the line.
std::vector<std::u16string> Words(const std::u16string& args, std::size_t count) {
    std::vector<std::u16string> words;
    std::size_t from = 0;
    while (words.size() + 1 < count) {
        const std::size_t blank = args.find(u' ', from);
        words.push_back(args.substr(from, blank - from));
        from = blank == std::u16string::npos ? args.size() : blank + 1;
    }
    words.push_back(Rest(args, from));
    return words;
}

int RegSet(const std::u16string& args) {
    const auto words = Words(args, 3);
    HKEY key = nullptr;
    DWORD disposition = 0;
    LONG e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, words[0].c_str(), 0, nullptr, 0, 0, nullptr, &key,
                             &disposition);
    if (e == ERROR_SUCCESS) {
        e = RegSetValueExW(key, words[1].c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(words[2].c_str()),
                           static_cast<DWORD>((words[2].size() + 1) * sizeof(char16_t)));
        RegCloseKey(key);
    }
    std::printf(e == ERROR_SUCCESS ? "ok\n" : "error %ld\n", static_cast<long>(e));
    return static_cast<int>(e);
}

int RegGet(const std::u16string& args) {
    const auto words = Words(args, 2);
    HKEY key = nullptr;
    char16_t text[256] = {};
    DWORD size = sizeof(text) - sizeof(char16_t);
    LONG e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, words[0].c_str(), 0, 0, &key);
    if (e == ERROR_SUCCESS) {
        e = RegQueryValueExW(key, words[1].c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(text),
                             &size);
        RegCloseKey(key);
    }
    std::printf("%s\n", e == ERROR_SUCCESS ? Narrow(text).c_str() : "none");
    return 0;
}

} // namespace

int WinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    std::u16string line = commandLine;
    std::size_t blank = line.find(u' ');
    std::u16string verb = line.substr(0, blank);
    std::u16string args = Rest(line, blank == std::u16string::npos ? line.size() : blank + 1);
    if (verb == u"write" || verb == u"write-durable") {
        return Write(args, verb == u"write-durable");
    }
    if (verb == u"read") {
        return Read(args);
    }
    if (verb == u"echo") {
        return Echo(line, args);
    }
    if (verb == u"spawn") {
        return Spawn(args);
    }
    if (verb == u"relaunch") {
        return Relaunch(args);
    }
    if (verb == u"restart") {
        return Restart(args, true);
    }
    if (verb == u"restart-and-end") {
        return Restart(args, false);
    }
    if (verb == u"status") {
        return Status();
    }
    if (verb == u"gio-write-on-read") {
        return WriteOnReadPort();
    }
    if (verb == u"reg-set") {
        return RegSet(args);
    }
    if (verb == u"reg-get") {
        return RegGet(args);
    }
    std::printf("unknown verb\n");
    return 87;
}
