#include "resources/dialog_templates.h"

#include <array>

namespace {

constexpr DWORD kDialogStyle = WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_MODALFRAME | DS_SETFONT;
constexpr DWORD kDialogExStyle = WS_EX_CAPTIONOKBTN | WS_EX_APPWINDOW;

constexpr DialogItemTemplate kControls[] = {
    {IDC_LOG, u"EDIT", u"", 0, 1, 128, 66,
     WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | ES_MULTILINE |
         ES_READONLY,
     0},
    {IDC_PROGRESS, u"msctls_progress32", u"Progress1", 0, 70, 94, 8,
     WS_CHILD | WS_VISIBLE | PBS_SMOOTH, 0},
    {IDC_PERCENT, u"STATIC", u"199.99%", 97, 70, 30, 8, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT,
     0},
    {IDC_OK_BUTTON, u"BUTTON", u"OK", 37, 68, 50, 11, WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON, 0},
};

constexpr DialogTemplate kSetup96Dpi = {
    IDD_SETUP_96DPI, u"Setup",       0,         0,  128,       80,
    kDialogStyle,    kDialogExStyle, u"Tahoma", 24, kControls, 4};
constexpr DialogTemplate kSetup = {IDD_SETUP,    u"Setup",       0,         0,  128,       80,
                                   kDialogStyle, kDialogExStyle, u"Tahoma", 12, kControls, 4};

// The icon, 16 x 16: a white arrow down onto a bar, on blue.
constexpr const char* kIconRows[16] = {
    "................", ".##############.", "#bbbbbbbbbbbbbb#", "#bbbbbwwwwbbbbb#",
    "#bbbbbwwwwbbbbb#", "#bbbbbwwwwbbbbb#", "#bbbbbwwwwbbbbb#", "#bbwwwwwwwwwwbb#",
    "#bbbwwwwwwwwbbb#", "#bbbbwwwwwwbbbb#", "#bbbbbwwwwbbbbb#", "#bbbbbbwwbbbbbb#",
    "#bbwwwwwwwwwwbb#", "#bbbbbbbbbbbbbb#", ".##############.", "................",
};

constexpr std::array<DWORD, 256> IconPixels() {
    std::array<DWORD, 256> pixels{};
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            char c = kIconRows[y][x];
            pixels[static_cast<std::size_t>(y * 16 + x)] = c == '#'   ? 0xFF0A246Au
                                                           : c == 'b' ? 0xFF3A6EA5u
                                                           : c == 'w' ? 0xFFFFFFFFu
                                                                      : 0x00000000u;
        }
    }
    return pixels;
}

constexpr std::array<DWORD, 256> kIconPixels = IconPixels();
constexpr IconResource kIcon = {IDI_SETUP, 16, 16, kIconPixels.data()};

// The program's resources are there before anything of the program runs.
[[maybe_unused]] const bool registered =
    AddDialogResource(&kSetup96Dpi) && AddDialogResource(&kSetup) && AddIconResource(&kIcon);

} // namespace

const DialogTemplate* SetupDialogTemplate(UINT id) {
    return id == IDD_SETUP_96DPI ? &kSetup96Dpi : id == IDD_SETUP ? &kSetup : nullptr;
}
