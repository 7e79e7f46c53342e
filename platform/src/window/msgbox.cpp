#include "ce/kernel.h"
#include "core/connection.h"
#include "core/runtime.h"
#include "core/text_convert.h"
#include "window/terminal_input.h"
#include "window/terminal_screen.h"
#include "window/view.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace ce_internal {

namespace {

struct Button {
    int id;
    const char* word;
};

std::vector<Button> ButtonsOf(UINT type) {
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
    case MB_ABORTRETRYIGNORE:
        return {{IDABORT, "Abort"}, {IDRETRY, "Retry"}, {IDIGNORE, "Ignore"}};
    case MB_YESNOCANCEL:
        return {{IDYES, "Yes"}, {IDNO, "No"}, {IDCANCEL, "Cancel"}};
    case MB_YESNO:
        return {{IDYES, "Yes"}, {IDNO, "No"}};
    case MB_RETRYCANCEL:
        return {{IDRETRY, "Retry"}, {IDCANCEL, "Cancel"}};
    default:
        return {{IDOK, "OK"}};
    }
}

const Button& DefaultButton(const std::vector<Button>& buttons, UINT type) {
    std::size_t index = (type & MB_DEFMASK) >> 8;
    return buttons[index < buttons.size() ? index : 0];
}

bool SameWord(const std::string& a, const char* b) {
    std::string x = a;
    std::string y = b;
    if (x.size() != y.size()) {
        return false;
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(x[i])) !=
            std::tolower(static_cast<unsigned char>(y[i]))) {
            return false;
        }
    }
    return true;
}

const Button* ButtonByWord(const std::vector<Button>& buttons, const std::string& word) {
    for (const Button& b : buttons) {
        if (SameWord(word, b.word) ||
            (word.size() == 1 && std::tolower(word[0]) == std::tolower(b.word[0]))) {
            return &b;
        }
    }
    return nullptr;
}

const char* IconWord(UINT type) {
    switch (type & MB_ICONMASK) {
    case MB_ICONHAND:
        return "stop";
    case MB_ICONQUESTION:
        return "question";
    case MB_ICONEXCLAMATION:
        return "exclamation";
    case MB_ICONASTERISK:
        return "information";
    default:
        return "";
    }
}

std::mutex terminalLock; // one prompt at a time on the terminal

// The box above the live line, its buttons as the question; one key answers (Enter: the
// default button) on a terminal, one line otherwise.
const Button& AskOnTerminal(const std::string& text, const std::string& caption,
                            const std::vector<Button>& buttons, UINT type) {
    std::lock_guard guard(terminalLock);
    std::string choices;
    for (const Button& b : buttons) {
        choices += choices.empty() ? "" : "/";
        choices += std::string("[") + b.word[0] + "]" + (b.word + 1);
    }
    std::string icon = IconWord(type);
    TerminalScreen& screen = TerminalScreen::Get();
    std::function<void()> ask = [&] {
        screen.BeginPrompt("+-- " + caption + (icon.empty() ? "" : " (" + icon + ")") + " --\n| " +
                               text + "\n",
                           "+-- " + choices + "? ");
    };
    const Button* chosen = nullptr;
    while (chosen == nullptr) {
        std::string answer;
        const bool got = ReadTerminalAnswer(answer, ask);
        ask = nullptr; // shown once; other keys are ignored
        if (!got || answer.empty()) {
            chosen = &DefaultButton(buttons, type);
        } else {
            chosen = ButtonByWord(buttons, answer);
        }
    }
    screen.EndPrompt(chosen->word);
    return *chosen;
}

// The button the operator's configuration names for the caption, else the default one.
const Button& HeadlessAnswer(const std::vector<Button>& buttons, const std::string& caption,
                             UINT type, bool* configured = nullptr) {
    const auto& answers = InstrumentConfig().answers;
    if (auto it = answers.find(caption); it != answers.end()) {
        if (const Button* b = ButtonByWord(buttons, it->second)) {
            if (configured != nullptr) {
                *configured = true;
            }
            return *b;
        }
    }
    return DefaultButton(buttons, type);
}

std::string ReadableText(LPCWSTR text);

// Headless, the box and the operator's answer go to the console (stderr) as the terminal would
// show them. Headless because neither a terminal nor a display was there (not because the
// configuration or INSTRUMENT_FRONTEND asked for it): the person who started the run is also
// told who answers.
const Button& FallbackAnswer(const std::vector<Button>& buttons, LPCWSTR text, LPCWSTR caption,
                             UINT type) {
    const std::string captionUtf8 = ToUtf8(caption);
    bool configured = false;
    const Button& answer = HeadlessAnswer(buttons, captionUtf8, type, &configured);
    const char* by = configured ? "from instrument.toml" : "with the default button";
    std::string mode = InstrumentConfig().frontEnd;
    if (const char* env = std::getenv(kEnvFrontEnd); env != nullptr && *env != 0) {
        mode = env;
    }
    if (mode != "headless") {
        std::fprintf(stderr, "no terminal or display: the operator answers %s: %s = %s\n", by,
                     captionUtf8.c_str(), answer.word);
    }
    const std::string icon = IconWord(type);
    const std::string title = ReadableText(caption) + (icon.empty() ? "" : " (" + icon + ")");
    std::fprintf(stderr, "+-- %s --\n| %s\n+-- the operator answers %s %s\n", title.c_str(),
                 ReadableText(text).c_str(), answer.word, by);
    std::fflush(stderr);
    return answer;
}

// The box's text on the terminal: each line behind the box's edge, no control character.
std::string ReadableText(LPCWSTR text) {
    std::string s = TerminalScreen::Printable(text == nullptr ? std::u16string() : text);
    std::string out;
    for (char c : s) {
        out += c == '\n' ? std::string("\n| ") : std::string(1, c);
    }
    return out;
}

} // namespace
} // namespace ce_internal

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    using namespace ce_internal;
    (void)owner;
    std::string textUtf8 = text == nullptr ? std::string() : ToUtf8(text);
    std::string captionUtf8 = caption == nullptr ? std::string("Error") : ToUtf8(caption);
    std::vector<Button> buttons = ButtonsOf(type);
    const Button* answer = nullptr;
    switch (ActiveFrontEndKind()) {
    case ActiveKind::Window: {
        int id = 0;
        LPCWSTR shownCaption = caption == nullptr ? u"Error" : caption;
        if (AskThroughWindowFrontEnd(text == nullptr ? u"" : text, shownCaption, type, id)) {
            for (const Button& b : buttons) {
                answer = b.id == id ? &b : answer;
            }
            answer = answer != nullptr ? answer : &DefaultButton(buttons, type);
            break;
        }
        // No window could show it: the terminal, or else the operator's configuration.
        if (!(isatty(0) && isatty(1))) {
            answer = &FallbackAnswer(buttons, text, caption == nullptr ? u"Error" : caption, type);
            break;
        }
        answer =
            &AskOnTerminal(ReadableText(text),
                           ReadableText(caption == nullptr ? u"Error" : caption), buttons, type);
        break;
    }
    case ActiveKind::Terminal:
        answer =
            &AskOnTerminal(ReadableText(text),
                           ReadableText(caption == nullptr ? u"Error" : caption), buttons, type);
        break;
    case ActiveKind::Headless:
        answer = &FallbackAnswer(buttons, text, caption == nullptr ? u"Error" : caption, type);
        break;
    }
    Journal({{"kind", "message_box"},
             {"text", textUtf8},
             {"caption", captionUtf8},
             {"style", type},
             {"answer", answer->word}});
    if (ActiveFrontEndKind() == ActiveKind::Headless) {
        ActiveFrontEnd().AnsweredMessageBox(text == nullptr ? u"" : text,
                                            caption == nullptr ? u"Error" : caption, type);
    }
    SetLastError(0);
    return answer->id;
}

BOOL MessageBeep(UINT type) {
    ce_internal::Journal({{"kind", "beep"}, {"type", type}});
    return TRUE;
}
