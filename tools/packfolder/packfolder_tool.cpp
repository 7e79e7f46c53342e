// Packs folders for the instrument's folder unpacker and lists packed folders, on the host.
//   packfolder-tool pack --root FOLDER --output FILE      FOLDER stands for the instrument's root
//   packfolder-tool pack --output FILE HOSTFILE=CEPATH... each host file to the CE path given
//   packfolder-tool list FILE                              entries, with every stream checked
// Exit codes: 0 done, 1 failed, 2 a command line it does not take.
#include "host/command_line.h"
#include "host/read_at.h"
#include "host/unique_fd.h"
#include "tools/packfolder/pack_format.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using host_tools::Option;
using host_tools::UsageError;

constexpr const char* kUsage =
    "usage: packfolder-tool pack --root FOLDER --output FILE\n"
    "       packfolder-tool pack --output FILE HOSTFILE=CEPATH...\n"
    "       packfolder-tool list FILE\n"
    "       packfolder-tool --help\n"
    "\n"
    "  pack  a packed folder for the instrument's folder unpacker: everything below FOLDER,\n"
    "        which stands for the instrument's root, or each HOSTFILE to its CE path\n"
    "  list  the files of a packed folder, every stream checked\n"
    "Exit status: 0 done, 1 failed, 2 a command line it does not take.\n";

// Callers write "return Fail(...)", so reporting on stderr and choosing the exit status stay one
// step.
int Fail(const std::string& message) {
    std::fprintf(stderr, "packfolder-tool: %s\n", message.c_str());
    return host_tools::kExitFailure;
}

// Lends an open descriptor to packfolder::Reader without owning it. In List the UniqueFd is
// declared first and so is destroyed last, which keeps fd_ valid for as long as the reader may use
// it.
class HostSource final : public packfolder::Source {
  public:
    HostSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    // Anything but the full count is a failure: a request for 10 bytes that yields 4 returns
    // false, so the reader never takes a partly filled buffer for data.
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override {
        return host_tools::ReadFullyAt(fd_, offset, buffer, size) == static_cast<ssize_t>(size);
    }

  private:
    int fd_;
    std::uint64_t size_;
};

// Accepts and drops whatever is extracted, which lets List run a whole stream through the reader
// without writing a file.
class CountingSink final : public packfolder::Sink {
  public:
    bool Write(const void*, std::size_t size) override {
        bytes += size;
        return true;
    }
    std::uint64_t bytes = 0;
};

// Mistakes in the command line are thrown as UsageError for main to report, while failures of the
// packing itself go through Fail, which keeps the two exit codes apart.
int Pack(std::span<char* const> words) {
    static constexpr std::array<Option, 2> kOptions = {{{"--root", true}, {"--output", true}}};
    host_tools::ParsedArguments args = host_tools::ParseArguments(words, kOptions);
    // Help is answered before the checks below, so "pack --help" works without --output.
    if (args.help) {
        return std::fputs(kUsage, stdout), 0;
    }
    // A missing option and one with an empty value both become "", and both count as not given.
    const std::string root = args.Value("--root").value_or("");
    const std::string output = args.Value("--output").value_or("");
    std::vector<packfolder::PackItem> items;
    for (const std::string& operand : args.operands) {
        // The split is at the first "=\" and not at the first "=", so a host name may itself
        // contain "=": a=b.bin=\Windows\b.bin splits at index 7 into a=b.bin and \Windows\b.bin.
        // Index 0 would mean an empty host name.
        const std::size_t eq = operand.find("=\\");
        if (eq == std::string::npos || eq == 0) {
            throw UsageError{"'" + operand + "' is not HOSTFILE=CEPATH (a CE path begins with \\)"};
        }
        items.push_back({operand.substr(eq + 1), operand.substr(0, eq)});
    }
    if (output.empty()) {
        throw UsageError{"pack needs --output FILE"};
    }
    // The two sides are equal when both sources are given or neither is, so this one test refuses
    // both cases. Past it, items is empty whenever root is set.
    if (root.empty() == items.empty()) {
        throw UsageError{"pack needs either --root FOLDER or HOSTFILE=CEPATH operands"};
    }
    std::string error;
    if (!root.empty() && !packfolder::CollectFolder(root, items, error)) {
        return Fail(error);
    }
    if (!packfolder::WritePackedFolderFile(output, items, error)) {
        return Fail(output + ": " + error);
    }
    std::printf("%s: %zu files\n", output.c_str(), items.size());
    return 0;
}

int List(const std::string& file) {
    host::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    // The test of fd comes first, so fstat is not called on a failed open and errno still belongs
    // to the call that failed.
    if (!fd || ::fstat(fd.Get(), &st) != 0) {
        return Fail(file + ": " + std::strerror(errno));
    }
    HostSource source(fd.Get(), static_cast<std::uint64_t>(st.st_size));
    packfolder::Reader reader(source);
    packfolder::Error error;
    int status = 0;
    if (!reader.Open(error)) {
        status = Fail(file + ": " + error.message);
    } else {
        std::printf("%s: version %u, %zu entries\n", file.c_str(), packfolder::kVersion,
                    reader.Entries().size());
        std::printf("%12s %12s  %s\n", "size", "packed", "path");
        // An entry's row is printed only after its stream was extracted, so a printed row stands
        // for a stream that passed. The first failure ends the loop with status 1, and the rows
        // before it stay printed.
        for (std::size_t i = 0; i < reader.Entries().size(); ++i) {
            const auto& e = reader.Entries()[i];
            CountingSink sink;
            if (!reader.Extract(i, sink, error)) {
                status = Fail(file + ": " + error.message);
                break;
            }
            std::printf("%12llu %12llu  %s\n", static_cast<unsigned long long>(e.size),
                        static_cast<unsigned long long>(e.streamLength),
                        packfolder::Printable(e.path).c_str());
        }
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 2) {
            throw UsageError{"needs a command: pack or list"};
        }
        const std::string command = argv[1];
        // The argc check above guarantees argv + 2 is not past argv + argc; with a command alone
        // the span is empty.
        const std::span<char* const> words(argv + 2, argv + argc);
        if (command == "--help" || command == "-h" || command == "help") {
            return std::fputs(kUsage, stdout), 0;
        }
        if (command == "pack") {
            return Pack(words);
        }
        if (command == "list") {
            host_tools::ParsedArguments args = host_tools::ParseArguments(words, {});
            if (args.help) {
                return std::fputs(kUsage, stdout), 0;
            }
            // The bounds 1 and 1 ask for exactly one operand, which has to hold before operands[0]
            // is read.
            host_tools::ExpectOperands(args, 1, 1, "list", "FILE");
            return List(args.operands[0]);
        }
        // A lone "-" is reported as a command, since an option needs at least one character after
        // the dash.
        throw UsageError{command.size() > 1 && command[0] == '-'
                             ? "unknown option '" + command + "'"
                             : "unknown command '" + command + "'"};
    } catch (const UsageError& e) {
        return host_tools::ReportUsageError("packfolder-tool", e);
    }
}
