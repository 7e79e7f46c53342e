// Packs folders for the instrument's folder unpacker and lists packed folders, on the host.
//   packfolder-tool pack --root FOLDER --output FILE      FOLDER stands for the instrument's root
//   packfolder-tool pack --output FILE HOSTFILE=CEPATH... each host file to the CE path given
//   packfolder-tool list FILE                              entries, with every stream checked
#include "host/read_at.h"
#include "host/unique_fd.h"
#include "tools/packfolder/pack_format.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int Usage() {
    std::fputs("usage: packfolder-tool pack --root FOLDER --output FILE\n"
               "       packfolder-tool pack --output FILE HOSTFILE=CEPATH...\n"
               "       packfolder-tool list FILE\n",
               stderr);
    return 1;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "packfolder-tool: %s\n", message.c_str());
    return 1;
}

class HostSource final : public packfolder::Source {
  public:
    HostSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override {
        return host_tools::ReadFullyAt(fd_, offset, buffer, size) == static_cast<ssize_t>(size);
    }

  private:
    int fd_;
    std::uint64_t size_;
};

class CountingSink final : public packfolder::Sink {
  public:
    bool Write(const void*, std::size_t size) override {
        bytes += size;
        return true;
    }
    std::uint64_t bytes = 0;
};

int Pack(int argc, char** argv) {
    std::string root;
    std::string output;
    std::vector<packfolder::PackItem> items;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--root" || arg == "--output") && i + 1 < argc) {
            (arg == "--root" ? root : output) = argv[++i];
        } else if (std::size_t eq = arg.find("=\\"); eq != std::string::npos && eq > 0) {
            items.push_back({arg.substr(eq + 1), arg.substr(0, eq)});
        } else {
            return Usage();
        }
    }
    if (output.empty() || (root.empty() == items.empty())) {
        return Usage();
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
    if (argc >= 2 && std::strcmp(argv[1], "pack") == 0) {
        return Pack(argc - 2, argv + 2);
    }
    if (argc == 3 && std::strcmp(argv[1], "list") == 0) {
        return List(argv[2]);
    }
    return Usage();
}
