#include "channels/device_port.h"

#include "ce/framework.h"
#include "ce/kernel.h"
#include "wire/gio.h"

#include <string>
#include <utility>

namespace {

constexpr LPCWSTR kFailureTitles[] = {
    u"ERROR : Port Open", u"ERROR : Port Not Open", u"ERROR : Port Control",
    u"ERROR : Port Read", u"ERROR : Port Write",    u"ERROR : Port Etc",
};

constexpr std::size_t kNameCapacity = 256;
constexpr DWORD kSystemTextCapacity = 256;

// The tables of "GIO1:" ports: nothing but the end entry.
constexpr PortCodeName kNoCodeNames[] = {{0, nullptr}};
constexpr PortErrorText kNoErrorTexts[] = {{0, nullptr}};

constexpr LPCWSTR kGioDevice = kGioDeviceName;

} // namespace

bool gioPortReporting = false;

LPCWSTR PortFailureTitle(UINT kind) {
    return kFailureTitles[kind > kPortFailEtc ? kPortFailEtc : kind];
}

DevicePort::DevicePort(LPCWSTR deviceName) : DevicePort(deviceName, nullptr, nullptr) {}

DevicePort::DevicePort(LPCWSTR deviceName, const PortCodeName* codeTable,
                       const PortErrorText* errorTable)
    : codeNames(codeTable), errorTexts(errorTable), name{}, reporting(TRUE) {
    std::size_t i = 0;
    if (deviceName != nullptr) {
        for (; i + 1 < kNameCapacity && deviceName[i] != 0; ++i) {
            name[i] = deviceName[i];
        }
    }
    name[i] = 0;
}

DevicePort::~DevicePort() {
    DevicePort::Close();
}

bool DevicePort::Open(DWORD access) {
    if (handle) {
        // A second open would lose the first handle.
        Close();
    }
    util::OwnedFile opened(
        CreateFileW(name, access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!opened) {
        if (reporting) {
            ReportError(kPortFailOpen, name, 0, false);
        }
        return false;
    }
    handle = std::move(opened);
    return true;
}

bool DevicePort::OpenReadWrite() {
    return Open(GENERIC_READ | GENERIC_WRITE);
}
bool DevicePort::OpenRead() {
    return Open(GENERIC_READ);
}
bool DevicePort::OpenWrite() {
    return Open(GENERIC_WRITE);
}

bool DevicePort::Close() {
    handle.Reset();
    return true;
}

bool DevicePort::ControlRead(DWORD code, LPVOID out, DWORD outSize, LPDWORD returned) {
    if (!handle) {
        if (reporting) {
            ShowPortMessage(PortFailureTitle(kPortFailNotOpen));
        }
        return false;
    }
    DWORD local = 0;
    if (!DeviceIoControl(handle.Get(), code, nullptr, 0, out, outSize,
                         returned != nullptr ? returned : &local, nullptr)) {
        if (reporting) {
            ReportError(kPortFailRead, name, code, true);
        }
        return false;
    }
    return true;
}

bool DevicePort::ControlWriteValue(DWORD code, DWORD value) {
    BYTE bytes[4];
    wire::StoreLe32(bytes, value);
    return ControlWrite(code, bytes, sizeof(bytes));
}

bool DevicePort::ControlWrite(DWORD code, LPCVOID in, DWORD inSize) {
    if (!handle) {
        if (reporting) {
            ShowPortMessage(PortFailureTitle(kPortFailNotOpen));
        }
        return false;
    }
    if (!DeviceIoControl(handle.Get(), code, const_cast<LPVOID>(in), inSize, nullptr, 0, nullptr,
                         nullptr)) {
        if (reporting) {
            ReportError(kPortFailWrite, name, code, true);
        }
        return false;
    }
    return true;
}

bool DevicePort::Control(DWORD code, LPCVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                         LPDWORD returned) {
    if (!handle) {
        if (reporting) {
            ShowPortMessage(PortFailureTitle(kPortFailNotOpen));
        }
        return false;
    }
    DWORD local = 0;
    if (!DeviceIoControl(handle.Get(), code, const_cast<LPVOID>(in), inSize, out, outSize,
                         returned != nullptr ? returned : &local, nullptr)) {
        if (reporting) {
            ReportError(kPortFailControl, name, code, true);
        }
        return false;
    }
    return true;
}

void DevicePort::ShowPortMessage(LPCWSTR text) {
    ShowBox(text, MB_OK);
}

void DevicePort::SetReporting(bool on) {
    reporting = on ? TRUE : FALSE;
}

void DevicePort::ReportError(UINT kind, LPCWSTR deviceName, DWORD code, bool withCode) {
    // Taken first: everything below may change it.
    DWORD error = GetLastError();

    std::u16string report = PortFailureTitle(kind);
    WCHAR line[kNameCapacity + 32];
    if (deviceName != nullptr &&
        FormatWide(line, sizeof(line) / sizeof(line[0]), u"\r\nPort Name : %s", deviceName) >= 0) {
        report += line;
    }
    if (withCode && codeNames != nullptr) {
        report += u"\r\nControl Code : ";
        const PortCodeName* entry = codeNames;
        while (entry->name != nullptr && entry->code != code) {
            ++entry;
        }
        if (entry->name != nullptr) {
            report += entry->name;
        } else if (FormatWide(line, sizeof(line) / sizeof(line[0]), u"H'%04X",
                              static_cast<unsigned int>(code)) >= 0) {
            report += line;
        }
    }
    if (FormatWide(line, sizeof(line) / sizeof(line[0]), u"\r\nError Code : %08lX(%d)",
                   static_cast<unsigned long>(error), static_cast<int>(error)) >= 0) {
        report += line;
    }

    WCHAR systemText[kSystemTextCapacity] = {};
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       MakeLangId(LANG_NEUTRAL, SUBLANG_DEFAULT), systemText, kSystemTextCapacity,
                       nullptr) != 0) {
        systemText[kSystemTextCapacity - 1] = 0;
        report += systemText;
    }
    if (errorTexts != nullptr) {
        const PortErrorText* entry = errorTexts;
        while (entry->text != nullptr && entry->error != error) {
            ++entry;
        }
        if (entry->text != nullptr) {
            report += entry->text;
        }
    }

    ShowBox(report.c_str(), MB_ICONHAND | MB_OK);
    SetLastError(error);
}

int DevicePort::ShowBox(LPCWSTR text, UINT style) {
    return AfxMessageBox(text, style);
}

GioPort::GioPort() : DevicePort(kGioDevice, kNoCodeNames, kNoErrorTexts) {
    SetReporting(gioPortReporting);
}

GioPort::~GioPort() {
    Close();
}

namespace {

bool GioRequest(bool write, DWORD code, LPCVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                LPDWORD returned) {
    GioPort port;
    if (!(write ? port.OpenWrite() : port.OpenRead())) {
        return false;
    }
    bool ok = port.Control(code, in, inSize, out, outSize, returned);
    port.Close();
    return ok;
}

} // namespace

bool GioControlRead(DWORD code, LPCVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                    LPDWORD returned) {
    return GioRequest(false, code, in, inSize, out, outSize, returned);
}

bool GioControlWrite(DWORD code, LPCVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned) {
    return GioRequest(true, code, in, inSize, out, outSize, returned);
}

bool GioQuery(DWORD code, LPVOID out, DWORD outSize, LPDWORD returned) {
    return GioControlRead(code, nullptr, 0, out, outSize, returned);
}

bool GioSendValue(DWORD code, DWORD value) {
    BYTE bytes[4];
    wire::StoreLe32(bytes, value);
    return GioControlWrite(code, bytes, sizeof(bytes), nullptr, 0, nullptr);
}

bool GioReadValue(DWORD code, DWORD* value) {
    if (value == nullptr) {
        return false;
    }
    DWORD word = 0;
    DWORD returned = 0;
    if (!GioControlRead(code, nullptr, 0, &word, sizeof(word), &returned)) {
        return false;
    }
    *value = word;
    return true;
}
