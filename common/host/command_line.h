// Command lines of the host programs. Options are "--name VALUE" or "--name=VALUE" (a short
// alias as "-o VALUE"), in any order among the operands; "--" ends the options and "--help"
// (or "-h") asks for the usage. A command line that a program does not take is thrown as
// UsageError; the program reports it on one line and exits with kExitUsage, apart from the
// failure of the work itself (kExitFailure).
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host_tools {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct UsageError {
    std::string message;
};

struct Option {
    constexpr Option(std::string_view optionName, bool withValue = false,
                     std::string_view shortName = {})
        : name(optionName), takesValue(withValue), alias(shortName) {}
    std::string_view name; // "--output"
    bool takesValue;
    std::string_view alias; // "-o", or empty
};

class ParsedArguments {
  public:
    bool help = false;
    std::vector<std::string> operands;

    bool Has(std::string_view name) const { return given_.count(std::string(name)) != 0; }
    std::optional<std::string> Value(std::string_view name) const {
        auto it = given_.find(std::string(name));
        return it == given_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void Set(std::string_view name, std::string value) {
        if (!given_.emplace(std::string(name), std::move(value)).second) {
            throw UsageError{std::string(name) + " is given twice"};
        }
    }

  private:
    std::map<std::string, std::string> given_;
};

// Parses the words after the program's name or command. Once passThroughAfter operands have
// been seen, the words that follow are operands as they stand (a command line handed on).
inline ParsedArguments ParseArguments(std::span<char* const> words, std::span<const Option> options,
                                      std::size_t passThroughAfter = SIZE_MAX) {
    ParsedArguments parsed;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string word = words[i];
        if (optionsEnded || parsed.operands.size() >= passThroughAfter || word.size() < 2 ||
            word[0] != '-') {
            parsed.operands.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        if (word == "--help" || word == "-h") {
            parsed.help = true;
            continue;
        }
        const std::size_t eq = word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos;
        const std::string name = word.substr(0, eq);
        const auto option = std::find_if(options.begin(), options.end(), [&](const Option& o) {
            return o.name == name || (!o.alias.empty() && o.alias == name);
        });
        if (option == options.end()) {
            throw UsageError{"unknown option '" + name + "'"};
        }
        const std::string canonical(option->name);
        if (!option->takesValue) {
            if (eq != std::string::npos) {
                throw UsageError{canonical + " takes no value"};
            }
            parsed.Set(canonical, {});
        } else if (eq != std::string::npos) {
            parsed.Set(canonical, word.substr(eq + 1));
        } else if (i + 1 < words.size()) {
            parsed.Set(canonical, words[++i]);
        } else {
            throw UsageError{canonical + " needs a value"};
        }
    }
    return parsed;
}

// Checks the number of operands of a command: names is what they stand for in the usage
// ("FILE N").
inline void ExpectOperands(const ParsedArguments& parsed, std::size_t least, std::size_t most,
                           std::string_view command, std::string_view names) {
    if (parsed.operands.size() > most) {
        throw UsageError{"unexpected argument '" + parsed.operands[most] + "'"};
    }
    if (parsed.operands.size() < least) {
        throw UsageError{std::string(command) + " needs " + std::string(names)};
    }
}

// A whole number from 0 to max given for what ("entry").
inline std::uint64_t ParseWholeNumber(const std::string& text, std::string_view what,
                                      std::uint64_t max = UINT64_MAX) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 ||
        value > max) {
        throw UsageError{std::string(what) + " must be a whole number from 0 to " +
                         std::to_string(max) + ", not '" + text + "'"};
    }
    return value;
}

// The one line a usage error gives on stderr; returns kExitUsage.
inline int ReportUsageError(std::string_view program, const UsageError& error) {
    std::fprintf(stderr, "%.*s: %s (see '%.*s --help')\n", static_cast<int>(program.size()),
                 program.data(), error.message.c_str(), static_cast<int>(program.size()),
                 program.data());
    return kExitUsage;
}

} // namespace host_tools
