// Builds, lists and verifies update files: the bare launcher executable with its package
// (marker, header, table, payloads) appended.
//
//   mkpackage build --launcher BARE --manifest MANIFEST --output FILE [--bin DIR]
//   mkpackage list FILE
//   mkpackage verify FILE
//
// The manifest is described in manifest.h. Exit codes: 0 done, 1 refused or failed (one line
// "mkpackage: ..." on stderr), 2 bad command line.
#include "tools/mkpackage/builder.h"
#include "tools/mkpackage/file_io.h"
#include "tools/mkpackage/list_verify.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

int Usage() {
    std::fputs("usage: mkpackage build --launcher BARE --manifest MANIFEST --output FILE "
               "[--bin DIR]\n"
               "       mkpackage list FILE\n"
               "       mkpackage verify FILE\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::string command = argv[1];
    try {
        if ((command == "list" || command == "verify") && argc == 3) {
            return command == "list" ? mkpackage::List(argv[2]) : mkpackage::Verify(argv[2]);
        }
        if (command != "build") {
            return Usage();
        }
        std::optional<fs::path> launcher, manifest, output, bin;
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            std::optional<fs::path>* target = arg == "--launcher"   ? &launcher
                                              : arg == "--manifest" ? &manifest
                                              : arg == "--output"   ? &output
                                              : arg == "--bin"      ? &bin
                                                                    : nullptr;
            if (target == nullptr || i + 1 >= argc) {
                return Usage();
            }
            *target = argv[++i];
        }
        if (!launcher || !manifest || !output) {
            return Usage();
        }
        return mkpackage::Build(*launcher, *manifest, *output, bin);
    } catch (const mkpackage::Failure& f) {
        std::fprintf(stderr, "mkpackage: %s\n", f.message.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mkpackage: %s\n", e.what());
    }
    return 1;
}
