#include "items/cab_install_item.h"

#include "ce/kernel.h"
#include "util/system_utils.h"

namespace {

constexpr WCHAR kCabInstallerProgram[] = u"\\Windows\\wceload.exe";

} // namespace

CabInstallItem::CabInstallItem(const PayloadRecord& record, LPCWSTR cabinet) : PackedItem(record) {
    if (cabinet != nullptr) {
        JoinText(cabPath, MAX_PATH, cabinet); // a path that does not fit leaves it empty
    }
}

bool FormCabInstallCommandLine(LPWSTR out, std::size_t capacity, LPCWSTR cabinet) {
    if (out == nullptr || capacity == 0) {
        return false;
    }
    out[0] = 0;
    if (cabinet == nullptr || cabinet[0] == 0) {
        return false;
    }
    return JoinText(out, capacity, u"/noaskdest /delete 0 /nouninstall /noui \"", cabinet, u"\"");
}

// The packed folder brings the cabinet into the scratch folder, so that folder stays until the
// installer has read it. The cabinet is deleted whatever happened; its installer's exit code is
// not judged.
BOOL CabInstallItem::Run() {
    BOOL installed = UnpackPayload(*this, ScratchFolder::Keep);
    if (installed) {
        WCHAR commandLine[kCabInstallCommandCapacity];
        PROCESS_INFORMATION process = {};
        installed = FormCabInstallCommandLine(commandLine, kCabInstallCommandCapacity, cabPath) &&
                    CreateProcessW(kCabInstallerProgram, commandLine, nullptr, nullptr, FALSE, 0,
                                   nullptr, nullptr, nullptr, &process) &&
                    RunAndWait(*this, process, -1, nullptr);
    }
    if (cabPath[0] != 0) {
        DeleteFileW(cabPath);
    }
    return installed;
}
