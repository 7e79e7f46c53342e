// The framework's command-line object and the parser that splits a command line into its
// parameters.
#include "ce/framework.h"

#include <cstddef>
#include <string>
#include <vector>

namespace {

// Standard switches are plain ASCII words, compared without regard to case.
bool SameSwitch(LPCWSTR param, const char* word) {
    std::size_t i = 0;
    for (; param[i] != 0 && word[i] != 0; ++i) {
        char16_t a = param[i];
        char16_t b = static_cast<char16_t>(static_cast<unsigned char>(word[i]));
        if (a >= u'A' && a <= u'Z') {
            a = static_cast<char16_t>(a - u'A' + u'a');
        }
        if (b >= u'A' && b <= u'Z') {
            b = static_cast<char16_t>(b - u'A' + u'a');
        }
        if (a != b) {
            return false;
        }
    }
    return param[i] == 0 && word[i] == 0;
}

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

// Splits the line: blanks and tabs separate parameters, double quotes group (and are
// dropped), a backslash before a quote gives a literal quote. A quoted "" is an empty
// parameter.
std::vector<std::u16string> SplitParameters(LPCWSTR line) {
    std::vector<std::u16string> params;
    std::size_t i = 0;
    for (;;) {
        while (line[i] != 0 && IsBlank(line[i])) {
            ++i;
        }
        if (line[i] == 0) {
            break;
        }
        std::u16string current;
        bool quoted = false;
        while (line[i] != 0) {
            char16_t c = line[i];
            if (c == u'\\' && line[i + 1] == u'"') {
                current += u'"';
                i += 2;
                continue;
            }
            if (c == u'"') {
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && IsBlank(c)) {
                break;
            }
            current += c;
            ++i;
        }
        params.push_back(std::move(current));
    }
    return params;
}

} // namespace

CCommandLineInfo::CCommandLineInfo() = default;
CCommandLineInfo::~CCommandLineInfo() = default;

void CCommandLineInfo::ParseParam(LPCWSTR param, BOOL isFlag, BOOL isLast) {
    (void)isLast;
    if (param == nullptr) {
        return;
    }
    if (isFlag) {
        if (SameSwitch(param, "nologo")) {
            showSplash = FALSE;
        } else if (SameSwitch(param, "Embedding")) {
            showSplash = FALSE;
            runEmbedded = TRUE;
        } else if (SameSwitch(param, "Automation")) {
            showSplash = FALSE;
            runAutomated = TRUE;
        }
        // Other switches belong to the program's own ParseParam.
        return;
    }
    if (fileName.empty()) {
        fileName = param;
    }
}

void ParseCommandLineInto(LPCWSTR commandLine, CCommandLineInfo& info) {
    if (commandLine == nullptr) {
        return;
    }
    std::vector<std::u16string> params = SplitParameters(commandLine);
    for (std::size_t n = 0; n < params.size(); ++n) {
        const std::u16string& p = params[n];
        bool isFlag = !p.empty() && (p[0] == u'/' || p[0] == u'-');
        LPCWSTR text = p.c_str() + (isFlag ? 1 : 0);
        info.ParseParam(text, isFlag ? TRUE : FALSE, n + 1 == params.size() ? TRUE : FALSE);
    }
}
