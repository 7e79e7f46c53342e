// Serial ports by name: the two forms of a port's name, the open through the instrument, which
// hands the program its end of the line, and the public functions on a port's handle.
#include "serial/port.h"

#include "ce/comm.h"
#include "ce/kernel.h"
#include "core/connection.h"
#include "core/handles.h"
#include "core/runtime.h"
#include "core/text_convert.h"
#include "serial/port_object.h"

#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace ce_internal {
namespace {

std::shared_ptr<SerialPortObject> Port(HANDLE handle) {
    return LookupHandleAs<SerialPortObject>(handle);
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

constexpr std::u16string_view kNewPrefix = u"$device\\COM";

// The port number of a name in either form (any number, also 0), the form in *newForm;
// nothing when it is no such name.
std::optional<unsigned> PortOfName(std::u16string_view name, bool* newForm) {
    std::u16string_view digits;
    if (name.size() > kNewPrefix.size() &&
        EqualNoCase(name.substr(0, kNewPrefix.size()), kNewPrefix)) {
        *newForm = true;
        digits = name.substr(kNewPrefix.size());
    } else if (name.size() > 4 && EqualNoCase(name.substr(0, 3), u"COM") && name.back() == u':') {
        *newForm = false;
        digits = name.substr(3, name.size() - 4);
    } else {
        return std::nullopt;
    }
    if (digits.empty() || digits.size() > 5) {
        return std::nullopt;
    }
    if (digits.size() > 1 && digits[0] == u'0') {
        return 0u; // "COM01:" names no port
    }
    unsigned number = 0;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        number = number * 10 + static_cast<unsigned>(c - u'0');
    }
    return number;
}

} // namespace

bool IsSerialPortName(std::u16string_view name) {
    bool newForm = false;
    return PortOfName(name, &newForm).has_value();
}

HANDLE OpenSerialPort(std::u16string_view name, DWORD access, DWORD shareMode, DWORD creation) {
    (void)shareMode; // a port is never shared, whatever the caller asks
    bool newForm = false;
    const unsigned number = PortOfName(name, &newForm).value_or(0);
    const instrument::Config& config = InstrumentConfig();
    const bool newSystem = config.osPlatform == VER_PLATFORM_WIN32_CE && config.osMajor >= 5;
    if (number == 0 || number > 254 || newForm != newSystem) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (creation != OPEN_EXISTING || (access & ~(GENERIC_READ | GENERIC_WRITE)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int link = OpenInstrumentConnection();
    if (link < 0) {
        SetLastError(ERROR_DEV_NOT_EXIST);
        return INVALID_HANDLE_VALUE;
    }
    instrument::Json reply;
    int tty = -1;
    using instrument::request::SerialOpen;
    const instrument::Json request = {{instrument::request::kOp, SerialOpen::kName},
                                      {SerialOpen::kPort, number},
                                      {SerialOpen::kDeviceName, ToUtf8(name)},
                                      {SerialOpen::kAccess, access},
                                      {SerialOpen::kPid, static_cast<int>(getpid())}};
    if (!AskOnNewConnection(link, request, reply, &tty, 1)) {
        close(link);
        SetLastError(ERROR_DEV_NOT_EXIST);
        return INVALID_HANDLE_VALUE;
    }
    if (!reply.value(instrument::request::kOk, false) || tty < 0) {
        if (tty >= 0) {
            close(tty);
        }
        close(link);
        SetLastError(reply.value(instrument::request::kError, ERROR_FILE_NOT_FOUND));
        return INVALID_HANDLE_VALUE;
    }
    int flags = fcntl(tty, F_GETFL);
    fcntl(tty, F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);
    auto port = std::make_shared<SerialPortObject>(tty, link, number);
    if (!port->Usable()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return AddHandle(std::move(port));
}

} // namespace ce_internal

using ce_internal::Port;
using ce_internal::SerialPortObject;

namespace {

// Runs call on the port of handle and the caller's record; FALSE with the last error when the
// handle is no port or the record is missing.
template <class T, class Call> BOOL OnPort(HANDLE handle, T* record, Call call) {
    auto p = Port(handle);
    if (!p) {
        return FALSE;
    }
    if (record == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return call(*p, *record) ? TRUE : FALSE;
}

} // namespace

BOOL GetCommState(HANDLE port, LPDCB dcb) {
    return OnPort(port, dcb, [](SerialPortObject& p, DCB& d) { return p.GetState(d); });
}

BOOL SetCommState(HANDLE port, LPDCB dcb) {
    return OnPort(port, dcb, [](SerialPortObject& p, DCB& d) { return p.SetState(d); });
}

BOOL GetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts) {
    return OnPort(port, timeouts, [](SerialPortObject& p, COMMTIMEOUTS& t) {
        p.GetTimeouts(t);
        return true;
    });
}

BOOL SetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts) {
    return OnPort(port, timeouts, [](SerialPortObject& p, COMMTIMEOUTS& t) {
        p.SetTimeouts(t);
        return true;
    });
}

BOOL SetCommMask(HANDLE port, DWORD mask) {
    auto p = Port(port);
    return p && p->SetMask(mask) ? TRUE : FALSE;
}

BOOL GetCommMask(HANDLE port, LPDWORD mask) {
    return OnPort(port, mask, [](SerialPortObject& p, DWORD& m) {
        m = p.Mask();
        return true;
    });
}

BOOL WaitCommEvent(HANDLE port, LPDWORD events, void* overlapped) {
    auto p = Port(port);
    if (!p) {
        return FALSE;
    }
    if (overlapped != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    DWORD got = 0;
    bool ok = p->WaitEvent(got);
    if (events != nullptr) {
        *events = got;
    }
    return ok ? TRUE : FALSE;
}

BOOL ClearCommError(HANDLE port, LPDWORD errors, LPCOMSTAT status) {
    auto p = Port(port);
    return p && p->ClearError(errors, status) ? TRUE : FALSE;
}

BOOL PurgeComm(HANDLE port, DWORD flags) {
    auto p = Port(port);
    return p && p->Purge(flags) ? TRUE : FALSE;
}
