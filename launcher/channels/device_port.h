// A stream-driver device ("GIO1:", "GIO2:") with I/O control requests and, when reporting is
// on, a message box for every failure. The one-shot functions serve single requests to the
// instrument's own driver "GIO1:" and never show a box.
#pragma once

#include "ce/types.h"
#include "util/owned_handle.h"

// Name of a control code, for the reports. A table ends with an entry whose name is null.
struct PortCodeName {
    DWORD code;
    LPCWSTR name;
};

// Extra text for a system error code, for the reports. A table ends with an entry whose text
// is null.
struct PortErrorText {
    DWORD error;
    LPCWSTR text;
};

// What went wrong, as shown in the title of a report; kinds above kPortFailEtc show as
// kPortFailEtc.
enum PortFailure : UINT {
    kPortFailOpen = 0,
    kPortFailNotOpen = 1,
    kPortFailControl = 2,
    kPortFailRead = 3,
    kPortFailWrite = 4,
    kPortFailEtc = 5,
};

// Title of a report for the failure kind.
LPCWSTR PortFailureTitle(UINT kind);

class DevicePort {
  public:
    // The name is copied (at most 255 characters); reporting is on, the port holds no handle.
    explicit DevicePort(LPCWSTR deviceName);
    DevicePort(LPCWSTR deviceName, const PortCodeName* codeTable, const PortErrorText* errorTable);
    DevicePort(const DevicePort&) = delete;
    DevicePort& operator=(const DevicePort&) = delete;

    virtual ~DevicePort();
    virtual bool OpenReadWrite();
    virtual bool OpenRead();
    virtual bool OpenWrite();
    virtual bool Close();
    virtual bool ControlRead(DWORD code, LPVOID out, DWORD outSize, LPDWORD returned);
    virtual bool ControlWriteValue(DWORD code, DWORD value);
    virtual bool ControlWrite(DWORD code, LPCVOID in, DWORD inSize);
    virtual bool Control(DWORD code, LPCVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                         LPDWORD returned);
    virtual void ShowPortMessage(LPCWSTR text);
    virtual void SetReporting(bool on);
    // Shows the failure with the device, the control code and the thread's last error; the
    // last error is the same afterwards.
    virtual void ReportError(UINT kind, LPCWSTR deviceName, DWORD code, bool withCode);

    LPCWSTR Name() const { return name; }
    HANDLE Handle() const { return handle.Get(); }
    bool IsOpen() const { return handle.IsValid(); }
    bool Reporting() const { return reporting != FALSE; }

  protected:
    // Every box of the port goes through here; the framework's message box by default.
    virtual int ShowBox(LPCWSTR text, UINT style);

  private:
    bool Open(DWORD access);

    const PortCodeName* codeNames;
    const PortErrorText* errorTexts;
    WCHAR name[256];
    util::OwnedFile handle;
    BOOL reporting;
};

// A port of "GIO1:" with empty tables; its reports follow gioPortReporting.
class GioPort : public DevicePort {
  public:
    GioPort();
    ~GioPort() override;
};

// Program-wide switch for the reports of GioPort; off, and never switched on.
extern bool gioPortReporting;

// One request each to "GIO1:" on a port of its own, opened for the request and closed again.
// False when the device cannot be opened, else the result of the request.
bool GioControlRead(DWORD code, LPCVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                    LPDWORD returned);
bool GioControlWrite(DWORD code, LPCVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned);
// Read request without input.
bool GioQuery(DWORD code, LPVOID out, DWORD outSize, LPDWORD returned);
// Write request with the four bytes of value (little-endian) as input and no output.
bool GioSendValue(DWORD code, DWORD value);
// Read request for one 4-byte word; value is set only on success.
bool GioReadValue(DWORD code, DWORD* value);
