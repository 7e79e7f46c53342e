// Builds, lists and verifies update files: the bare launcher executable with its package
// (marker, header, table, payloads) appended.
//
//   mkpackage build --launcher BARE --manifest MANIFEST --output FILE [--bin DIR]
//                   [--no-digests] [--sign KEY]
//   mkpackage list FILE
//   mkpackage verify FILE [--key PUB]
//   mkpackage keygen --output NAME
//
// build writes a digest table (wire/digest_table.h) as the last entry unless --no-digests is
// given; --sign signs it with the secret key file KEY. keygen makes NAME.key (owner-only) and
// NAME.pub. verify checks the signature with the public key file PUB.
// The manifest is described in manifest.h. Exit codes: 0 done, 1 refused or failed (one line
// "mkpackage: ..." on stderr), 2 bad command line.
#include "tools/mkpackage/builder.h"
#include "tools/mkpackage/digests.h"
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
               "[--bin DIR] [--no-digests] [--sign KEY]\n"
               "       mkpackage list FILE\n"
               "       mkpackage verify FILE [--key PUB]\n"
               "       mkpackage keygen --output NAME\n",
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
        if (command == "list" && argc == 3) {
            return mkpackage::List(argv[2]);
        }
        if (command == "verify" && argc == 3) {
            return mkpackage::Verify(argv[2], std::nullopt);
        }
        if (command == "verify" && argc == 5 && std::string(argv[3]) == "--key") {
            return mkpackage::Verify(argv[2], fs::path(argv[4]));
        }
        if (command == "keygen") {
            if (argc != 4 || std::string(argv[2]) != "--output") {
                return Usage();
            }
            return mkpackage::KeyGen(argv[3]);
        }
        if (command != "build") {
            return Usage();
        }
        std::optional<fs::path> launcher, manifest, output, bin;
        mkpackage::BuildOptions options;
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--no-digests") {
                options.digests = false;
                continue;
            }
            std::optional<fs::path>* target = arg == "--launcher"   ? &launcher
                                              : arg == "--manifest" ? &manifest
                                              : arg == "--output"   ? &output
                                              : arg == "--bin"      ? &bin
                                              : arg == "--sign"     ? &options.signKey
                                                                    : nullptr;
            if (target == nullptr || i + 1 >= argc) {
                return Usage();
            }
            *target = argv[++i];
        }
        if (!launcher || !manifest || !output) {
            return Usage();
        }
        return mkpackage::Build(*launcher, *manifest, *output, bin, options);
    } catch (const mkpackage::Failure& f) {
        std::fprintf(stderr, "mkpackage: %s\n", f.message.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mkpackage: %s\n", e.what());
    }
    return 1;
}
