// The cabinet installer of the instrument, "\\Windows\\wceload.exe". Command line:
//   [/noaskdest] [/delete N] [/nouninstall] [/noui] CABINET
// where CABINET (in double quotes when it holds blanks) is a packed folder: every file it holds
// is placed at the CE path stored for it. /delete 0 keeps the cabinet, any other number (and
// the default) deletes it after a successful install. The other options are accepted; the
// instrument installs without asking and keeps no uninstall data.
//
// Nothing is written before the whole index is read and every stored path is checked. Each file
// is decompressed beside its target under a temporary name and renamed into place. The install
// is recorded in the journal. Exit codes: 0 installed, 1 bad command line, 3 cabinet cannot be
// read, 4 damaged cabinet, 5 refused entry path, 6 a file could not be placed.
#include "ce/kernel.h"
#include "ce/winmain.h"
#include "ce_instrument/journal.h"
#include "ce_instrument/utf8.h"
#include "tools/packfolder/ce_file_io.h"
#include "tools/packfolder/exit_codes.h"
#include "tools/packfolder/pack_format.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using packfolder::kExitInput;
using packfolder::kExitPlace;
using packfolder::kExitUsage;

struct Options {
    std::u16string cabinet;
    bool deleteAfter = true;
    std::vector<std::string> flags;
};

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](auto x, auto y) { return lower(x) == lower(y); });
}

bool ParseCommandLine(std::u16string_view line, Options& options) {
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < line.size() && line[i] == u' ') {
            ++i;
        }
    };
    auto word = [&] {
        std::size_t start = i;
        while (i < line.size() && line[i] != u' ') {
            ++i;
        }
        return line.substr(start, i - start);
    };
    for (skipBlanks(); i < line.size(); skipBlanks()) {
        if (line[i] == u'/' || line[i] == u'-') {
            std::u16string_view flag = word().substr(1);
            if (EqualsNoCase(flag, u"delete")) {
                skipBlanks();
                std::u16string_view n = word();
                if (n.empty() || !std::all_of(n.begin(), n.end(),
                                              [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
                    return false;
                }
                options.deleteAfter = n.find_first_not_of(u'0') != std::u16string_view::npos;
                options.flags.push_back("/delete " + ce_internal::ToUtf8(n));
            } else if (EqualsNoCase(flag, u"noaskdest") || EqualsNoCase(flag, u"nouninstall") ||
                       EqualsNoCase(flag, u"noui") || EqualsNoCase(flag, u"silent")) {
                options.flags.push_back("/" + ce_internal::ToUtf8(flag));
            } else {
                return false;
            }
            continue;
        }
        if (!options.cabinet.empty()) {
            return false;
        }
        if (line[i] == u'"') {
            std::size_t close = line.find(u'"', i + 1);
            if (close == std::u16string_view::npos) {
                return false;
            }
            options.cabinet = std::u16string(line.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            options.cabinet = std::u16string(word());
        }
        if (options.cabinet.empty()) {
            return false;
        }
    }
    return !options.cabinet.empty();
}

void CreateFolders(const std::u16string& path) {
    for (std::size_t cut = path.find(u'\\', 1); cut != std::u16string::npos;
         cut = path.find(u'\\', cut + 1)) {
        CreateDirectoryW(path.substr(0, cut).c_str(), nullptr);
    }
}

// Decompresses one entry beside its target and renames it into place.
bool Place(packfolder::Reader& reader, std::size_t index, std::string& message) {
    const packfolder::Entry& entry = reader.Entries()[index];
    CreateFolders(entry.cePath);
    std::u16string temp = entry.cePath + u".~wce";
    HANDLE out = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        message = "cannot create " + entry.path + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    packfolder::CeFileSink sink(out);
    packfolder::Error error;
    bool ok = reader.Extract(index, sink, error) && FlushFileBuffers(out);
    DWORD e = GetLastError();
    CloseHandle(out);
    if (ok) {
        DeleteFileW(entry.cePath.c_str());
        ok = MoveFileW(temp.c_str(), entry.cePath.c_str()) != FALSE;
        e = GetLastError();
    }
    if (!ok) {
        DeleteFileW(temp.c_str());
        message = error.fault != packfolder::Fault::None && !error.message.empty()
                      ? error.message
                      : "cannot place " + entry.path + " (error " + std::to_string(e) + ")";
    }
    return ok;
}

int Install(const Options& options, std::vector<std::string>& files, std::string& message) {
    HANDLE file = CreateFileW(options.cabinet.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        message = "cannot open (error " + std::to_string(GetLastError()) + ")";
        return kExitInput;
    }
    DWORD high = 0;
    DWORD low = GetFileSize(file, &high);
    packfolder::CeFileSource source(file, (static_cast<std::uint64_t>(high) << 32) | low);
    packfolder::Reader reader(source);
    packfolder::Error error;
    int code = 0;
    if (!reader.Open(error)) {
        message = error.message;
        code = packfolder::OpenFaultExitCode(error.fault);
    }
    for (std::size_t i = 0; code == 0 && i < reader.Entries().size(); ++i) {
        if (!Place(reader, i, message)) {
            code = kExitPlace;
        } else {
            files.push_back(reader.Entries()[i].path);
        }
    }
    CloseHandle(file);
    return code;
}

} // namespace

int WinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    Options options;
    if (commandLine == nullptr || !ParseCommandLine(commandLine, options)) {
        std::fprintf(stderr, "wceload: usage: wceload [/noaskdest] [/delete N] [/nouninstall] "
                             "[/noui] CABINET\n");
        return kExitUsage;
    }
    std::vector<std::string> files;
    std::string message;
    int code = Install(options, files, message);
    bool deleted = code == 0 && options.deleteAfter && DeleteFileW(options.cabinet.c_str());
    instrument::Json entry = {
        {"kind", "cab_install"},     {"cabinet", ce_internal::ToUtf8(options.cabinet)},
        {"options", options.flags},  {"files", files},
        {"result", code == 0},       {"exit_code", code},
        {"cabinet_deleted", deleted}};
    if (code != 0) {
        entry["error"] = message;
        std::fprintf(stderr, "wceload: %s: %s\n", ce_internal::ToUtf8(options.cabinet).c_str(),
                     packfolder::Printable(message).c_str());
    }
    ce_internal::Journal(std::move(entry));
    return code;
}
