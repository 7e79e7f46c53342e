// The layouts that the item kinds share: packed payloads, cabinet installers, programs that are
// started and waited for, and firmware images written through the firmware driver.
#pragma once

#include "ce/types.h"
#include "items/run_and_wait.h"
#include "items/update_item.h"
#include "wire/names.h"

#include <cstddef>
#include <cstdint>

class CursorList;

// Files and folders that several kinds use.
namespace item_paths {
using names::kPackedPayloadFile;
using names::kPlainPayloadFile;
using names::kPlainWorkFolder;
using names::kScratchFolder;
inline constexpr const WCHAR* kPackedWorkFolder = names::kInternalWorkFolder;
inline constexpr WCHAR kProductCheckProgram[] = u"\\ROMDisk2\\Temp\\SetupKVR\\ChkKvrProd.exe";
inline constexpr WCHAR kConfigCheckProgram[] = u"\\ROMDisk2\\Temp\\SetupKVR\\ChkKvrConfig.exe";
inline constexpr WCHAR kOsSetupProgram[] = u"\\Temp\\SetupKVR\\SetupMrlt.exe";
inline constexpr WCHAR kAppFolder[] = u"\\ROMDisk2\\Temp\\SetupKVR\\App";
inline constexpr WCHAR kAppSetupProgram[] = u"\\ROMDisk2\\Temp\\SetupKVR\\App\\Setup.exe";
inline constexpr WCHAR kAppSetupMainProgram[] = u"\\ROMDisk2\\Temp\\SetupKVR\\App\\SetupMain.exe";
} // namespace item_paths

using names::kTextUnexpected;

// Posts a text to the item's status queue, when it has one.
void PostItemText(UpdateItem& item, LPCWSTR text);

// An item whose payload is a packed folder, unpacked by the folder unpacker.
class PackedItem : public UpdateItem {
  public:
    explicit PackedItem(const PayloadRecord& record);

    // Unpacks the payload, posting nothing.
    BOOL Run() override;
};

// Installs the cabinet file that its packed folder brings.
class CabInstallItem : public PackedItem {
  public:
    // A path that does not fit into cabPath leaves it empty.
    CabInstallItem(const PayloadRecord& record, LPCWSTR cabinet);

    BOOL Run() override;

    WCHAR cabPath[MAX_PATH] = {};
};

inline constexpr std::size_t kCabInstallCommandCapacity = 2 * MAX_PATH;
// Forms the cabinet installer's command line for `cabinet` into `out`: its fixed options and
// the cabinet's path in double quotes. False when the cabinet is empty or the line does not fit.
bool FormCabInstallCommandLine(LPWSTR out, std::size_t capacity, LPCWSTR cabinet);

// Unpacks its payload, starts a program and waits for its exit code.
class ProgramItem : public PackedItem {
  public:
    ProgramItem(const PayloadRecord& record, LONG expected);

    BOOL Run() override;
    // Posts the item's text, or nothing.
    virtual void Announce() = 0;
    virtual LPCWSTR ProgramPath() = 0;
    // The command line; null starts the program without one.
    virtual LPCWSTR ProgramArguments() = 0;

    LONG expectedExitCode; // -1 accepts any exit code
    DWORD exitCode = 0;    // stored only when the wait succeeded
};

// Announce, unpack, start ProgramPath with ProgramArguments, and wait for the expected exit
// code (stored in exitCode). `scratch` tells whether the unpacked scratch folder stays for a
// program that runs from it.
BOOL RunProgramFlow(ProgramItem& item, ScratchFolder scratch);

// Runs the product-check program to find a part that needs no update.
class InstalledCheckItem : public ProgramItem {
  public:
    explicit InstalledCheckItem(const PayloadRecord& record);

    BOOL Run() override;
    void Announce() override;
    LPCWSTR ProgramPath() override;
    LPCWSTR ProgramArguments() override;
    // Sets the kind's run-wide skip flag.
    virtual void MarkSkip() = 0;
};

// Hands an installation over to a child program in the application folder.
class ChildSetupItem : public ProgramItem {
  public:
    ChildSetupItem(const PayloadRecord& record, LONG expected, bool keepFolder);

    BOOL Run() override;
    virtual LPCWSTR ProgramFolder();

    bool keepProgramFolder;
};

// A firmware image written through the firmware driver.
// The progress bar's value for the firmware writer's answer: three phases fill the bar from
// 50 to 9950; any other phase gives 0.
std::int32_t FirmwareProgress(unsigned percent, unsigned phase);

class DeviceImageItem : public PackedItem {
  public:
    explicit DeviceImageItem(const PayloadRecord& record);

    // Sends the image request and sets `written` (on the writer thread).
    virtual void WriteImage();
    // Runs WriteImage on a writer thread and posts its progress.
    virtual BOOL WriteImageWithProgress();
    // The command word of the image request.
    virtual DWORD ImageKind() = 0;
    // The image file named in the request; empty when it does not fit into `capacity`.
    virtual void CopyImagePath(LPWSTR out, std::size_t capacity) = 0;
    // Whether a refusal with this status word counts as success.
    virtual BOOL IsAcceptedDriverError(DWORD status);
    virtual void OnAcceptedDriverError();

    BOOL written = FALSE;
};
