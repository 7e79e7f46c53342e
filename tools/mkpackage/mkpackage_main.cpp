// Builds, lists, verifies and takes apart update files: the bare launcher executable with its
// package (marker, header, table, payloads) appended; checks manifests and prints the type
// codes they take. The commands are those of kUsage.
//
// build writes a digest table (wire/digest_table.h) as the last entry unless --no-digests is
// given; --sign signs it with the secret key file KEY; --strip packs stripped copies of the
// programs. keygen makes NAME.key (owner-only) and NAME.pub. verify checks the signature with
// the public key file PUB. The manifest is described in manifest.h. Exit codes: 0 done, 1
// refused or failed ("mkpackage: ..." on stderr), 2 a command line it does not take.
#include "host/command_line.h"
#include "tools/mkpackage/builder.h"
#include "tools/mkpackage/digests.h"
#include "tools/mkpackage/file_io.h"
#include "tools/mkpackage/list_verify.h"

#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace fs = std::filesystem;
using host_tools::Option;
using host_tools::ParsedArguments;
using host_tools::UsageError;

namespace {

constexpr const char* kUsage =
    "usage: mkpackage build --launcher BARE --manifest MANIFEST --output FILE [--bin DIR]\n"
    "                       [--no-digests] [--sign KEY] [--strip]\n"
    "       mkpackage check MANIFEST [--bin DIR]\n"
    "       mkpackage types\n"
    "       mkpackage list FILE [--contents] [--json]\n"
    "       mkpackage verify FILE [--key PUB] [--json]\n"
    "       mkpackage extract FILE N [-o OUT]\n"
    "       mkpackage keygen --output NAME\n"
    "       mkpackage --help\n"
    "\n"
    "  build    the launcher BARE with the package of MANIFEST appended, as FILE; @NAME\n"
    "           payloads are the built programs DIR/NAME; prints the file's SHA-256\n"
    "  check    MANIFEST as build reads it: its faults, its warnings and every payload\n"
    "           readable, without building anything\n"
    "  types    the type codes: the item each makes, the payload it takes (a file, a packed\n"
    "           folder, an image in a packed folder) and the fixed paths it relies on\n"
    "  list     the table of FILE: offsets, lengths, checks, stages, orders, item kinds;\n"
    "           --contents adds the files of packed folders and the version text\n"
    "  verify   marker, header, table and every payload and digest (and the signature with\n"
    "           --key); names the first fault; prints the file's SHA-256\n"
    "  extract  the payload of entry N (as list numbers them) to OUT, or to stdout\n"
    "  keygen   a signing key pair: NAME.key (owner-only) and NAME.pub\n"
    "Exit status: 0 done, 1 failed or a fault found, 2 a command line it does not take.\n";

// Fetches an option the command cannot go on without. Absent and empty count as the same mistake,
// so a --key whose value is "" ends in "verify needs --key" instead of an empty path reaching the
// package code. For options that may be left out, callers test Has first and come here only to
// refuse an empty value.
std::string Required(const ParsedArguments& args, std::string_view option,
                     std::string_view command) {
    std::optional<std::string> value = args.Value(option);
    if (!value || value->empty()) {
        throw UsageError{std::string(command) + " needs " + std::string(option)};
    }
    return *value;
}

int RunCommand(const std::string& command, std::span<char* const> words) {
    auto parse = [&](std::span<const Option> options) {
        return host_tools::ParseArguments(words, options);
    };
    if (command == "types") {
        ParsedArguments args = parse({});
        if (args.help) {
            return std::fputs(kUsage, stdout), 0;
        }
        host_tools::ExpectOperands(args, 0, 0, command, "");
        return mkpackage::PrintTypeCodes();
    }
    if (command == "check") {
        static constexpr std::array<Option, 1> kOptions = {{{"--bin", true}}};
        ParsedArguments args = parse(kOptions);
        if (args.help) {
            return std::fputs(kUsage, stdout), 0;
        }
        host_tools::ExpectOperands(args, 1, 1, command, "MANIFEST");
        std::optional<fs::path> bin;
        if (args.Has("--bin")) {
            bin = Required(args, "--bin", "check");
        }
        return mkpackage::Check(args.operands[0], bin);
    }
    if (command == "list") {
        static constexpr std::array<Option, 2> kOptions = {{{"--contents"}, {"--json"}}};
        ParsedArguments args = parse(kOptions);
        if (args.help) {
            return std::fputs(kUsage, stdout), 0;
        }
        host_tools::ExpectOperands(args, 1, 1, command, "FILE");
        return mkpackage::List(args.operands[0],
                               {.contents = args.Has("--contents"), .json = args.Has("--json")});
    }
    if (command == "verify") {
        static constexpr std::array<Option, 2> kOptions = {{{"--key", true}, {"--json"}}};
        ParsedArguments args = parse(kOptions);
        if (args.help) {
            return std::fputs(kUsage, stdout), 0;
        }
        host_tools::ExpectOperands(args, 1, 1, command, "FILE");
        std::optional<fs::path> key;
        if (args.Has("--key")) {
            key = Required(args, "--key", "verify");
        }
        return mkpackage::Verify(args.operands[0], {.key = key, .json = args.Has("--json")});
    }
    if (command == "extract") {
        static constexpr std::array<Option, 1> kOptions = {{{"--output", true, "-o"}}};
        ParsedArguments args = parse(kOptions);
        if (args.help) {
            return std::fputs(kUsage, stdout), 0;
        }
        host_tools::ExpectOperands(args, 2, 2, command, "FILE N");
        const auto index = static_cast<std::size_t>(
            host_tools::ParseWholeNumber(args.operands[1], "the entry N", 0xFFFFFFFFu));
        std::optional<fs::path> output;
        if (args.Has("--output")) {
            output = Required(args, "--output", "extract");
        }
        return mkpackage::Extract(args.operands[0], index, output);
    }
    if (command == "keygen") {
        static constexpr std::array<Option, 1> kOptions = {{{"--output", true}}};
        ParsedArguments args = parse(kOptions);
        if (args.help) {
            return std::fputs(kUsage, stdout), 0;
        }
        host_tools::ExpectOperands(args, 0, 0, command, "");
        return mkpackage::KeyGen(Required(args, "--output", "keygen"));
    }
    if (command == "build") {
        static constexpr std::array<Option, 7> kOptions = {{{"--launcher", true},
                                                            {"--manifest", true},
                                                            {"--output", true},
                                                            {"--bin", true},
                                                            {"--sign", true},
                                                            {"--no-digests"},
                                                            {"--strip"}}};
        ParsedArguments args = parse(kOptions);
        if (args.help) {
            return std::fputs(kUsage, stdout), 0;
        }
        host_tools::ExpectOperands(args, 0, 0, command, "");
        mkpackage::BuildOptions options;
        options.digests = !args.Has("--no-digests");
        options.strip = args.Has("--strip");
        if (args.Has("--sign")) {
            options.signKey = Required(args, "--sign", "build");
        }
        std::optional<fs::path> bin;
        if (args.Has("--bin")) {
            bin = Required(args, "--bin", "build");
        }
        const fs::path launcher = Required(args, "--launcher", "build");
        const fs::path manifest = Required(args, "--manifest", "build");
        const fs::path output = Required(args, "--output", "build");
        return mkpackage::Build(launcher, manifest, output, bin, options);
    }
    throw UsageError{"unknown command '" + command + "'"};
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 2) {
            throw UsageError{
                "needs a command: build, check, types, list, verify, extract or keygen"};
        }
        const std::string command = argv[1];
        if (command == "--help" || command == "-h" || command == "help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (command.size() > 1 && command[0] == '-') {
            throw UsageError{"unknown option '" + command + "'"};
        }
        return RunCommand(command, std::span<char* const>(argv + 2, argv + argc));
    } catch (const UsageError& e) {
        return host_tools::ReportUsageError("mkpackage", e);
    } catch (const mkpackage::Failure& f) {
        std::fprintf(stderr, "mkpackage: %s\n", f.message.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mkpackage: %s\n", e.what());
    }
    return host_tools::kExitFailure;
}
