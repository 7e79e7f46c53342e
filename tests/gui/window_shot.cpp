// Shows the launcher's dialog through the window front end module and saves what it shows as
// PNG files in the folder given.
//
//   window_shot FOLDER
//     template 130 with a caption, a few log lines and the progress bar at 42.50%:
//     launcher_dialog.png (the dialog) and launcher_screen.png (the instrument's screen). A line
//     posted from another thread must wake the dialog's loop before the picture is taken. Exit
//     code 0 when the picture shows the caption bar and the bar at about 42.5%.
//   window_shot FOLDER NAME DPI JOURNAL
//     the dialog the launcher shows at DPI (template 130 at 96 dpi, else 102) replaying the
//     captions, log texts and progress of a launcher's journal entries (JSON lines), up to the
//     operator's press of the OK button, which it shows as the launcher does but leaves
//     unpressed: NAME_dialog.png and NAME_screen.png. An entry {"kind": "move", "x": X,
//     "y": Y} moves the dialog.
//
// Prints the window layer's journal entries, what the front end shows ("layout", see
// ce_testing/window_grab.h) and its own checks as JSON lines.
#include "ce/framework.h"
#include "ce/kernel.h"
#include "ce_testing/runtime.h"
#include "ce_testing/window_grab.h"
#include "ce_testing/window_model.h"
#include "instrument/link/proto.h"
#include "instrument/link/utf.h"
#include "resources/dialog_templates.h"

#include <QColor>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr UINT WM_WORKER_LINE = WM_USER + 2;
constexpr UINT_PTR kShotTimer = 1;

std::u16string Wide(const std::string& text) {
    std::u16string wide;
    instrument::Utf8ToUtf16(text, wide);
    return wide;
}

void Print(const instrument::Json& entry) {
    std::printf("%s\n", entry.dump().c_str());
    std::fflush(stdout);
}

class ShotDialog final : public CDialog {
  public:
    ShotDialog(std::string folder, std::string name, UINT id, std::vector<instrument::Json> replay)
        : CDialog(id), folder_(std::move(folder)), name_(std::move(name)),
          replay_(std::move(replay)) {}
    ~ShotDialog() override {
        if (worker_.joinable()) {
            worker_.join();
        }
    }

    bool ok = false;

  protected:
    void DoDataExchange(CDataExchange* dx) override {
        DDX_Control(dx, IDC_PROGRESS, bar_);
        DDX_Control(dx, IDC_OK_BUTTON, button_);
        DDX_Control(dx, IDC_LOG, log_);
        DDX_Text(dx, IDC_PERCENT, percent_);
    }

    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        HICON icon = LoadIconW(nullptr, MAKEINTRESOURCEW(IDI_SETUP));
        SetIcon(icon, TRUE);
        SetIcon(icon, FALSE);
        RECT r{};
        GetWindowRect(&r);
        int width = r.right - r.left;
        int height = r.bottom - r.top;
        MoveWindow((GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                   (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height);
        bar_.SetRange32(0, 10000);
        if (!name_.empty()) {
            Replay();
            SetTimer(kShotTimer, 300);
            return TRUE;
        }
        SetWindowText(u"Setup Launcher   Version 3.55");
        Append(u"Checking the file format...");
        Append(u"End\r\n");
        Append(u"Setup for Installer...");
        Append(u"End\r\n");
        Append(u"Setting tool...");
        bar_.SetPos(4250);
        percent_ = u" 42.50%";
        UpdateData(FALSE);
        HWND hwnd = m_hWnd;
        worker_ = std::thread([hwnd] {
            Sleep(200);
            PostMessageW(hwnd, WM_WORKER_LINE, 0, 0);
        });
        return TRUE;
    }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_WORKER_LINE) {
            Append(u"End\r\n");
            Append(u"Checking Product...");
            SetTimer(kShotTimer, 300);
            return 0;
        }
        if (message == WM_TIMER && wParam == kShotTimer && !name_.empty()) {
            KillTimer(kShotTimer);
            ok = ShootReplay();
            EndDialog(ok ? IDOK : IDABORT);
            return 0;
        }
        if (message == WM_TIMER && wParam == kShotTimer) {
            KillTimer(kShotTimer);
            Shoot();
            EndDialog(ok ? IDOK : IDABORT);
            return 0;
        }
        return CDialog::WindowProc(message, wParam, lParam);
    }

  private:
    void Append(const char16_t* text) {
        log_.SetSel(log_.GetWindowTextLength(), -1);
        log_.ReplaceSel(text);
    }

    // The launcher's journal entries as its dialog showed them.
    void Replay() {
        bool first = true;
        for (const instrument::Json& e : replay_) {
            std::string kind = e.value("kind", "");
            if (kind == "caption" && !first) {
                SetWindowText(Wide(e.value("text", "")).c_str());
            } else if (kind == "caption") {
                first = false;
            } else if (kind == "log") {
                std::u16string text = Wide(e.value("text", ""));
                Append(text.c_str());
                log_.LineScroll(log_.GetLineCount());
            } else if (kind == "progress") {
                int pos = e.value("pos", 0);
                bar_.SetPos(pos);
                char percent[16] = "";
                if (pos != 0) {
                    std::snprintf(percent, sizeof(percent), "%6.2f%%", pos * 0.01);
                }
                percent_ = Wide(percent).c_str();
                UpdateData(FALSE);
            } else if (kind == "move") { // the dialog moved, keeping its size
                RECT r{};
                GetWindowRect(&r);
                MoveWindow(e.value("x", 0), e.value("y", 0), r.right - r.left, r.bottom - r.top);
            } else if (kind == "press") {
                // The run waits for the operator's OK: the bar and the label give way to it.
                GetDlgItem(IDC_PERCENT)->ShowWindow(SW_HIDE);
                bar_.ShowWindow(SW_HIDE);
                button_.ShowWindow(SW_SHOW);
                break;
            }
        }
    }

    bool ShootReplay() {
        std::string dialogPng = folder_ + "/" + name_ + "_dialog.png";
        std::string screenPng = folder_ + "/" + name_ + "_screen.png";
        bool window = ce_internal::GrabWindowToFile(m_hWnd, dialogPng);
        bool screen = ce_internal::GrabScreenToFile(screenPng);
        Print({{"kind", "shot"}, {"window", window}, {"screen", screen}, {"file", screenPng}});
        auto layout =
            instrument::Json::parse(ce_internal::DescribeShownDialog(m_hWnd), nullptr, false);
        if (layout.is_discarded()) {
            return false;
        }
        layout["kind"] = "layout";
        Print(layout);
        return window && screen;
    }

    void Shoot() {
        std::string dialogPng = folder_ + "/launcher_dialog.png";
        std::string screenPng = folder_ + "/launcher_screen.png";
        bool window = ce_internal::GrabWindowToFile(m_hWnd, dialogPng);
        bool screen = ce_internal::GrabScreenToFile(screenPng);
        Print({{"kind", "shot"}, {"window", window}, {"screen", screen}, {"file", dialogPng}});
        if (!window) {
            return; // no picture of ours: the file there may be another run's, being written
        }
        QImage image(QString::fromStdString(dialogPng));
        if (image.isNull()) {
            return;
        }
        // Where the bar is in the picture.
        RECT dialog{};
        RECT bar{};
        GetWindowRect(&dialog);
        ::GetWindowRect(bar_.m_hWnd, &bar);
        int top = bar.top - dialog.top;
        int left = bar.left - dialog.left;
        int width = bar.right - bar.left;
        int y = top + (bar.bottom - bar.top) / 2;
        auto dark = [](QColor c) { return c.blue() > 0x50 && c.red() < 0x40 && c.green() < 0x50; };
        int filled = 0;
        for (int x = left; x < left + width; ++x) {
            filled += dark(image.pixelColor(x, y)) ? 1 : 0;
        }
        double fraction = static_cast<double>(filled) / width;
        QColor captionColor =
            image.pixelColor(image.width() / 2, GetSystemMetrics(SM_CYCAPTION) / 2);
        bool captionBlue = captionColor.blue() > captionColor.red() + 0x30;
        Print({{"kind", "check"},
               {"width", image.width()},
               {"height", image.height()},
               {"bar_fraction", fraction},
               {"caption_blue", captionBlue}});
        ok = captionBlue && fraction > 0.38 && fraction < 0.47;
    }

    std::string folder_;
    std::string name_;
    std::vector<instrument::Json> replay_;
    CProgressCtrl bar_;
    CButton button_;
    CEdit log_;
    CString percent_;
    std::thread worker_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 5) {
        std::fprintf(stderr, "usage: window_shot FOLDER [NAME DPI JOURNAL]\n");
        return 2;
    }
    instrument::Config config; // 480 x 640 at 96 dpi
    std::string name;
    std::vector<instrument::Json> replay;
    if (argc == 5) {
        name = argv[2];
        config.dpi = static_cast<std::uint32_t>(std::atoi(argv[3]));
        std::ifstream in(argv[4]);
        for (std::string line; std::getline(in, line);) {
            replay.push_back(instrument::Json::parse(line));
        }
    }
    ce_internal::SetConfigForTesting(config);
    ce_internal::SetJournalTapForTesting(Print);
    // The launcher's choice of template.
    UINT id = config.dpi == 96 ? IDD_SETUP_96DPI : IDD_SETUP;
    ShotDialog dialog(argv[1], name, id, std::move(replay));
    INT_PTR result = dialog.DoModal();
    return result == IDOK && dialog.ok ? 0 : 1;
}
