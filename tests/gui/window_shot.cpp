// Shows the launcher's dialog (template 130) through the window front end with a caption, a
// few log lines and the progress bar at 42.50%, then saves what the window shows as PNG files
// in the folder given: launcher_dialog.png (the window) and launcher_screen.png (the display).
// A line posted from another thread must wake the dialog's loop before the picture is taken.
// Prints the window layer's journal entries and its own checks as JSON lines; exit code 0
// when the picture shows the caption bar and the bar at about 42.5%.
#include "ce/framework.h"
#include "ce/kernel.h"
#include "ce_testing/runtime.h"
#include "ce_testing/window_grab.h"
#include "ce_testing/window_model.h"
#include "instrument/proto.h"
#include "resources/dialog_templates.h"

#include <QColor>
#include <QImage>

#include <cstdio>
#include <string>
#include <thread>

namespace {

constexpr UINT WM_WORKER_LINE = WM_USER + 2;
constexpr UINT_PTR kShotTimer = 1;

void Print(const instrument::Json& entry) {
    std::printf("%s\n", entry.dump().c_str());
    std::fflush(stdout);
}

class ShotDialog final : public CDialog {
  public:
    explicit ShotDialog(std::string folder)
        : CDialog(IDD_SETUP_96DPI), folder_(std::move(folder)) {}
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

    void Shoot() {
        std::string dialogPng = folder_ + "/launcher_dialog.png";
        std::string screenPng = folder_ + "/launcher_screen.png";
        bool window = ce_internal::GrabWindowToFile(m_hWnd, dialogPng);
        bool screen = ce_internal::GrabScreenToFile(screenPng);
        Print({{"kind", "shot"}, {"window", window}, {"screen", screen}, {"file", dialogPng}});
        QImage image(QString::fromStdString(dialogPng));
        if (!window || image.isNull()) {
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
    CProgressCtrl bar_;
    CButton button_;
    CEdit log_;
    CString percent_;
    std::thread worker_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_shot FOLDER\n");
        return 2;
    }
    ce_internal::SetConfigForTesting(instrument::Config{}); // 480 x 640 at 96 dpi
    ce_internal::SetJournalTapForTesting(Print);
    ShotDialog dialog(argv[1]);
    INT_PTR result = dialog.DoModal();
    return result == IDOK && dialog.ok ? 0 : 1;
}
