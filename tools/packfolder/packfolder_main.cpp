// The folder unpacker of the instrument, "\\Windows\\packfolder.exe". Command line:
//   /up FILE    place every file of the packed folder FILE at the CE path stored for it
//
// Nothing is written before the whole index is read and every stored path is checked, so an
// archive with one bad entry places nothing. Each file is then decompressed into a temporary
// file in its target folder, several files at once (a large one is flushed on a thread of its
// own while the next are decompressed); only when all of them are complete and flushed to the
// disk (each folder that got files flushed once) are they renamed into place, and the renames
// are flushed before the run reports success: no file is ever half-written under its final
// name, nor lost by a power cut once the run has reported success. A folder that is not there
// yet is made under a temporary name instead, its files are written in it under their own
// names, and the folder is renamed into place as a whole: one rename for all its files. On any
// failure (a flush included) everything this run made (temporary files and folders, folders,
// replaced files) is undone, one line goes to stderr and the exit code is not 0:
//   1 bad command line, 3 input cannot be read, 4 damaged packed folder, 5 refused entry path,
//   6 the files could not be placed.
#include "ce/kernel.h"
#include "ce/winmain.h"
#include "tools/packfolder/ce_file_io.h"
#include "tools/packfolder/ce_paths.h"
#include "tools/packfolder/exit_codes.h"
#include "tools/packfolder/pack_format.h"
#include "tools/packfolder/target_checks.h"
#include "tools/packfolder/unpacker.h"

#include <cstdio>
#include <string>

namespace {

using packfolder::kExitInput;
using packfolder::kExitPlace;
using packfolder::kExitUsage;
using packfolder::Utf8;

int Refuse(int code, const std::string& message) {
    std::fprintf(stderr, "packfolder: %s\n", message.c_str());
    return code;
}

// "/up FILE" (also "-up", any case); the path is the rest of the line.
bool ParseCommandLine(const std::u16string& line, std::u16string& input) {
    if (line.size() < 5 || (line[0] != u'/' && line[0] != u'-') ||
        (line[1] != u'u' && line[1] != u'U') || (line[2] != u'p' && line[2] != u'P') ||
        line[3] != u' ') {
        return false;
    }
    input = line.substr(4);
    while (!input.empty() && input.back() == u' ') {
        input.pop_back();
    }
    if (input.size() >= 2 && input.front() == u'"' && input.back() == u'"') {
        input = input.substr(1, input.size() - 2);
    }
    return !input.empty();
}

int Run(const std::u16string& input) {
    const std::string name = Utf8(input);
    HANDLE file = CreateFileW(input.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return Refuse(kExitInput,
                      name + ": cannot open (error " + std::to_string(GetLastError()) + ")");
    }
    DWORD high = 0;
    DWORD low = GetFileSize(file, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) {
        DWORD e = GetLastError();
        CloseHandle(file);
        return Refuse(kExitInput, name + ": cannot read (error " + std::to_string(e) + ")");
    }
    packfolder::CeFileSource source(file, (static_cast<std::uint64_t>(high) << 32) | low);
    packfolder::Reader reader(source);
    packfolder::Error error;
    if (!reader.Open(error)) {
        CloseHandle(file);
        return Refuse(packfolder::OpenFaultExitCode(error.fault), name + ": " + error.message);
    }
    packfolder::Unpacker unpacker;
    std::string message;
    if (!packfolder::CheckTargets(reader.Entries(), unpacker.FoldersToMake(), message)) {
        CloseHandle(file);
        return Refuse(kExitPlace, name + ": " + message);
    }
    if (!packfolder::CheckRoom(reader.Entries(), message)) {
        CloseHandle(file);
        return Refuse(kExitPlace, name + ": " + message);
    }
    packfolder::RemoveLeftovers(reader.Entries(), unpacker.FoldersToMake());
    if (int code = unpacker.PrepareAll(input, source.Size(), reader.Entries(), message);
        code != 0) {
        CloseHandle(file);
        return Refuse(code, name + ": " + message);
    }
    CloseHandle(file); // the packed folder may itself be among the files replaced
    if (!unpacker.Place(message)) {
        return Refuse(kExitPlace, name + ": " + message);
    }
    if (!unpacker.Commit(message)) {
        std::fprintf(stderr, "packfolder: %s: %s\n", name.c_str(), message.c_str());
    }
    return 0;
}

} // namespace

int WinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    std::u16string input;
    if (commandLine == nullptr || !ParseCommandLine(commandLine, input)) {
        return Refuse(kExitUsage, "usage: packfolder /up FILE");
    }
    return Run(input);
}
