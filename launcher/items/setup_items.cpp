#include "items/setup_items.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "items/run_state.h"
#include "package/payload_helpers.h"
#include "util/owned_handle.h"
#include "util/system_utils.h"

namespace {

constexpr WCHAR kStartingSetup[] = u"Starting Setup Program...";
constexpr WCHAR kCpuToolFolder[] = u"\\Temp\\SetupKVR\\CpuTool";
constexpr WCHAR kCpuFolder[] = u"\\Temp\\SetupKVR\\Cpu";
constexpr WCHAR kCpuSetupProgram[] = u"Setupmrltcpu.exe";
constexpr DWORD kChildSuccessWaitMs = 500;

// A manual-reset event of that name, not signalled; an existing one is reused as it is.
util::OwnedHandle CreateNamedEvent(LPCWSTR name) {
    return util::OwnedHandle(CreateEventW(nullptr, TRUE, FALSE, name));
}

bool IsSignalled(const util::OwnedHandle& event, DWORD milliseconds) {
    return WaitForSingleObject(event.Get(), milliseconds) == WAIT_OBJECT_0;
}

// Copies a file of the CPU tools into the folder from which the CPU setup runs, overwriting.
bool CopyCpuFile(LPCWSTR name) {
    WCHAR from[MAX_PATH];
    WCHAR to[MAX_PATH];
    return JoinText(from, MAX_PATH, kCpuToolFolder, u"\\", name) &&
           JoinText(to, MAX_PATH, kCpuFolder, u"\\", name) && CopyFileW(from, to, FALSE);
}

} // namespace

// ---- ApplicationItem ----

ApplicationItem::ApplicationItem(const PayloadRecord& record, LPCWSTR announcement)
    : ChildSetupItem(record, 0, false), applicationText(announcement) {}

void ApplicationItem::Announce() {
    PostItemText(*this, applicationText);
}

LPCWSTR ApplicationItem::ProgramPath() {
    return item_paths::kAppSetupProgram;
}

LPCWSTR ApplicationItem::ProgramArguments() {
    return nullptr;
}

// ---- SetupProgramItem ----

SetupProgramItem::SetupProgramItem(const PayloadRecord& record)
    : ChildSetupItem(record, -1, false) {}

void SetupProgramItem::Announce() {
    PostItemText(*this, kStartingSetup);
}

LPCWSTR SetupProgramItem::ProgramPath() {
    return item_paths::kAppSetupProgram;
}

LPCWSTR SetupProgramItem::ProgramArguments() {
    return nullptr;
}

// ---- SetupMainItem ----

SetupMainItem::SetupMainItem(const PayloadRecord& record) : ChildSetupItem(record, -1, false) {}

void SetupMainItem::Announce() {
    PostItemText(*this, kStartingSetup);
}

LPCWSTR SetupMainItem::ProgramPath() {
    return item_paths::kAppSetupMainProgram;
}

LPCWSTR SetupMainItem::ProgramArguments() {
    return u"/lc /child";
}

// ---- SetupMainResetItem ----

SetupMainResetItem::SetupMainResetItem(const PayloadRecord& record)
    : ChildSetupItem(record, -1, false) {}

// The child signals the event when the instrument must be reset before the next program; the
// launcher then registers its relaunch. An event left signalled from before is reset first.
BOOL SetupMainResetItem::Run() {
    const util::OwnedHandle resetEvent = CreateNamedEvent(kResetBeforeNextEvent);
    if (!resetEvent) {
        PostItemText(*this, kTextUnexpected);
        return FALSE;
    }
    ResetEvent(resetEvent.Get());
    BOOL result = ChildSetupItem::Run();
    if (IsSignalled(resetEvent, 0)) {
        suppressRelaunch = false;
    }
    return result;
}

void SetupMainResetItem::Announce() {
    PostItemText(*this, kStartingSetup);
}

LPCWSTR SetupMainResetItem::ProgramPath() {
    return item_paths::kAppSetupMainProgram;
}

LPCWSTR SetupMainResetItem::ProgramArguments() {
    return u"/child /ntfrst /nomkver";
}

// ---- SetupMainChildResetItem ----

SetupMainChildResetItem::SetupMainChildResetItem(const PayloadRecord& record)
    : ChildSetupItem(record, -1, true) {}

// Tells the worker that the child takes the final restart over, before the child starts.
BOOL SetupMainChildResetItem::Run() {
    {
        const util::OwnedHandle childReset(
            OpenEventW(EVENT_ALL_ACCESS, FALSE, kUseChildResetEvent));
        if (!childReset) {
            PostItemText(*this, kTextUnexpected);
            return FALSE;
        }
        SetEvent(childReset.Get());
    }                             // closed before the child starts
    return ChildSetupItem::Run(); // keepProgramFolder: the folder stays for the child
}

void SetupMainChildResetItem::Announce() {
    PostItemText(*this, kStartingSetup);
}

LPCWSTR SetupMainChildResetItem::ProgramPath() {
    return item_paths::kAppSetupMainProgram;
}

LPCWSTR SetupMainChildResetItem::ProgramArguments() {
    return u"/child_lc";
}

// ---- SetupMainVariantItem ----

SetupMainVariantItem::SetupMainVariantItem(const PayloadRecord& record)
    : ChildSetupItem(record, -1, false) {}

// Only the variant that the configuration check named runs; the others pass silently.
BOOL SetupMainVariantItem::Run() {
    if (typeCode != configurationCode) {
        return TRUE;
    }
    return ChildSetupItem::Run();
}

void SetupMainVariantItem::Announce() {
    PostItemText(*this, kStartingSetup);
}

LPCWSTR SetupMainVariantItem::ProgramPath() {
    return item_paths::kAppSetupMainProgram;
}

LPCWSTR SetupMainVariantItem::ProgramArguments() {
    return u"/lc /child";
}

// ---- ConfigCheckItem ----

ConfigCheckItem::ConfigCheckItem(const PayloadRecord& record) : ProgramItem(record, -1) {}

bool FormConfigCheckArguments(LPWSTR out, std::size_t capacity, LPCWSTR folder) {
    if (out == nullptr || capacity == 0) {
        return false;
    }
    out[0] = 0;
    if (folder == nullptr || !JoinText(out, capacity, u"\"", folder, u"\"")) {
        out[0] = 0;
        return false;
    }
    AppendText(out, capacity, u" /bn"); // the check runs without it when it does not fit
    return true;
}

BOOL JudgeConfigCheckExit(UpdateItem& item, DWORD code) {
    if (code >= 10) {
        configurationCode = code;
        return TRUE;
    }
    switch (code) {
    case 2:
        PostItemText(item, u"ERROR: File not found\r\n");
        break;
    case 3:
    case 5:
        PostItemText(item, u"ERROR: Unknown file format\r\n");
        break;
    case 4:
        PostItemText(item, u"ERROR: Mismatch Configuration File\r\n");
        break;
    default:
        break;
    }
    return FALSE;
}

BOOL ConfigCheckItem::Run() {
    WCHAR folder[MAX_PATH];
    if (!GetLauncherFolder(folder, MAX_PATH) ||
        !FormConfigCheckArguments(arguments, MAX_PATH, folder)) {
        return FALSE;
    }
    if (!RunProgramFlow(*this, ScratchFolder::Remove)) {
        return FALSE;
    }
    return JudgeConfigCheckExit(*this, exitCode);
}

void ConfigCheckItem::Announce() {
    PostItemText(*this, u"Checking Configuration File...");
}

LPCWSTR ConfigCheckItem::ProgramPath() {
    return item_paths::kConfigCheckProgram;
}

LPCWSTR ConfigCheckItem::ProgramArguments() {
    return arguments;
}

// ---- OsSetupItem ----

OsSetupItem::OsSetupItem(const PayloadRecord& record) : ProgramItem(record, -1) {}

BOOL OsSetupItem::Run() {
    // The program runs from the scratch folder, so that stays after unpacking.
    return RunProgramFlow(*this, ScratchFolder::Keep);
}

void OsSetupItem::Announce() {
    PostItemText(*this, u"Setting OS...");
}

LPCWSTR OsSetupItem::ProgramPath() {
    return item_paths::kOsSetupProgram;
}

LPCWSTR OsSetupItem::ProgramArguments() {
    return nullptr;
}

// ---- CpuToolsItem ----

CpuToolsItem::CpuToolsItem(const PayloadRecord& record) : PackedItem(record) {}

BOOL CpuToolsItem::Run() {
    PostItemText(*this, u"Setting tools of cpu...");
    return UnpackPayload(*this);
}

// ---- CpuSetupItem ----

CpuSetupItem::CpuSetupItem(const PayloadRecord& record) : PackedItem(record) {}

// The packed folder brings the CPU tools into the scratch folder, so that folder stays after
// unpacking. The setup program runs from a folder of its own, which is removed afterwards;
// it succeeds only when the program signals its success event soon after it ended.
BOOL CpuSetupItem::Run() {
    PostItemText(*this, u"Setup Cpu...");
    const util::OwnedHandle success = CreateNamedEvent(kChildSuccessEvent);
    if (!success) {
        PostItemText(*this, kTextUnexpected);
        return FALSE;
    }
    ResetEvent(success.Get());
    BOOL result = FALSE;
    if (UnpackPayload(*this, ScratchFolder::Keep) && CreateFolderPath(kCpuFolder) &&
        CopyCpuFile(u"CESetloader._ex") && CopyCpuFile(kCpuSetupProgram)) {
        WCHAR program[MAX_PATH];
        PROCESS_INFORMATION process = {};
        if (JoinText(program, MAX_PATH, kCpuFolder, u"\\", kCpuSetupProgram) &&
            CreateProcessW(program, u"/CHILD", nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           nullptr, &process)) {
            result = RunAndWait(*this, process, -1, nullptr) &&
                     IsSignalled(success, kChildSuccessWaitMs);
        }
    }
    if (!RemoveFolderTree(kCpuFolder)) {
        result = FALSE;
    }
    return result;
}
