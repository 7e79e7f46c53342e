// Packs folders for the instrument's folder unpacker, lists packed folders and takes them apart,
// on the host.
//   packfolder-tool pack --root FOLDER --output FILE      FOLDER stands for the instrument's root
//   packfolder-tool pack --output FILE HOSTFILE=CEPATH... each host file to the CE path given
//   packfolder-tool list FILE                              entries, with every stream checked
//   packfolder-tool extract FILE -o DIR                    every file below DIR, all or none
// Exit codes: 0 done, 1 failed, 2 a command line it does not take.
#include "host/command_line.h"
#include "host/read_at.h"
#include "host/unique_fd.h"
#include "tools/packfolder/pack_format.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using host_tools::Option;
using host_tools::UsageError;

constexpr const char* kUsage =
    "usage: packfolder-tool pack --root FOLDER --output FILE\n"
    "       packfolder-tool pack --output FILE HOSTFILE=CEPATH...\n"
    "       packfolder-tool list FILE\n"
    "       packfolder-tool extract FILE -o DIR\n"
    "       packfolder-tool --help\n"
    "\n"
    "  pack     a packed folder for the instrument's folder unpacker: everything below\n"
    "           FOLDER, which stands for the instrument's root, or each HOSTFILE to its CE path\n"
    "  list     the files of a packed folder, every stream checked\n"
    "  extract  the files of a packed folder below DIR, which stands for the instrument's\n"
    "           root (\"\\ROMDisk2\\x.exe\" becomes DIR/ROMDisk2/x.exe); DIR must not exist\n"
    "           and is made only once every file is whole\n"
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

// Writes one file's contents to a host file.
class FileSink final : public packfolder::Sink {
  public:
    explicit FileSink(int fd) : fd_(fd) {}
    bool Write(const void* data, std::size_t size) override {
        const char* at = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd_, at, size);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            at += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

  private:
    int fd_;
};

// A packed folder opened for reading; message says why it could not be.
struct OpenedFolder {
    explicit OpenedFolder(const std::string& file)
        : fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st;
        if (!fd || ::fstat(fd.Get(), &st) != 0) {
            message = file + ": " + std::strerror(errno);
            return;
        }
        source.emplace(fd.Get(), static_cast<std::uint64_t>(st.st_size));
        reader.emplace(*source);
        packfolder::Error error;
        if (!reader->Open(error)) {
            message = file + ": " + error.message;
        }
    }
    host::UniqueFd fd;
    std::optional<HostSource> source;
    std::optional<packfolder::Reader> reader;
    std::string message; // empty once the index is read
};

int List(const std::string& file) {
    OpenedFolder opened(file);
    packfolder::Error error;
    int status = 0;
    if (!opened.message.empty()) {
        status = Fail(opened.message);
    } else {
        packfolder::Reader& reader = *opened.reader;
        std::printf("%s: version %u, %zu entries\n", file.c_str(), packfolder::kVersion,
                    reader.Entries().size());
        std::printf("%12s %12s  %s\n", "size", "packed", "path");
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

// The host path below root of a stored CE path (checked by the reader: components below the
// root, none empty, "." or "..").
fs::path HostPathOf(const fs::path& root, const std::string& cePath) {
    fs::path path = root;
    std::size_t at = 1;
    while (at <= cePath.size()) {
        const std::size_t end = std::min(cePath.find('\\', at), cePath.size());
        path /= cePath.substr(at, end - at);
        at = end + 1;
    }
    return path;
}

// Extracts every file into a folder beside output, which takes output's name once all are whole;
// on a fault the folder is removed and output never appears.
int Extract(const std::string& file, const fs::path& output) {
    std::error_code ec;
    if (fs::symlink_status(output, ec).type() != fs::file_type::not_found) {
        return Fail(output.string() + ": exists already; give a folder that does not exist");
    }
    OpenedFolder opened(file);
    if (!opened.message.empty()) {
        return Fail(opened.message);
    }
    const fs::path parent = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    const fs::path partial =
        parent / ("." + output.filename().string() + ".partial-" + std::to_string(::getpid()));
    fs::remove_all(partial, ec);
    auto fail = [&](const std::string& message) {
        fs::remove_all(partial, ec);
        return Fail(message);
    };
    if (!fs::create_directory(partial, ec)) {
        return fail(partial.string() + ": " + ec.message());
    }
    packfolder::Reader& reader = *opened.reader;
    packfolder::Error error;
    for (std::size_t i = 0; i < reader.Entries().size(); ++i) {
        const packfolder::Entry& e = reader.Entries()[i];
        const fs::path target = HostPathOf(partial, e.path);
        fs::create_directories(target.parent_path(), ec);
        host::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!out) {
            return fail(target.string() + ": " + std::strerror(errno));
        }
        FileSink sink(out.Get());
        if (!reader.Extract(i, sink, error)) {
            return fail(file + ": " + error.message);
        }
        if (::close(out.Release()) != 0) {
            return fail(target.string() + ": " + std::strerror(errno));
        }
    }
    fs::rename(partial, output, ec);
    if (ec) {
        return fail(output.string() + ": " + ec.message());
    }
    std::printf("%s: %zu files\n", output.string().c_str(), reader.Entries().size());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 2) {
            throw UsageError{"needs a command: pack, list or extract"};
        }
        const std::string command = argv[1];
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
            host_tools::ExpectOperands(args, 1, 1, "list", "FILE");
            return List(args.operands[0]);
        }
        if (command == "extract") {
            static constexpr std::array<Option, 1> kOptions = {{{"--output", true, "-o"}}};
            host_tools::ParsedArguments args = host_tools::ParseArguments(words, kOptions);
            if (args.help) {
                return std::fputs(kUsage, stdout), 0;
            }
            host_tools::ExpectOperands(args, 1, 1, "extract", "FILE");
            const std::string output = args.Value("--output").value_or("");
            if (output.empty()) {
                throw UsageError{"extract needs -o DIR"};
            }
            return Extract(args.operands[0], output);
        }
        throw UsageError{command.size() > 1 && command[0] == '-'
                             ? "unknown option '" + command + "'"
                             : "unknown command '" + command + "'"};
    } catch (const UsageError& e) {
        return host_tools::ReportUsageError("packfolder-tool", e);
    }
}
