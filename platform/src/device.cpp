#include "device.h"

#include "ce/kernel.h"
#include "connection.h"
#include "handles.h"
#include "text_convert.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace ce_internal {
namespace {

// An open device: a connection of its own to the device manager, so that a blocking request
// on one handle never holds up a request on another.
class DeviceObject : public HandleObject {
  public:
    DeviceObject(int fd, std::u16string name) : fd_(fd), name_(std::move(name)) {}
    ~DeviceObject() override { close(fd_); }
    const char* Kind() const override { return "device"; }

    bool Call(const instrument::Json& request, instrument::Json& reply) {
        std::lock_guard guard(lock_);
        return instrument::SendMessage(fd_, request) && instrument::ReceiveMessage(fd_, reply);
    }

  private:
    int fd_;
    std::u16string name_;
    std::mutex lock_;
};

} // namespace

bool IsDeviceName(std::u16string_view name) {
    auto letter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
    return name.size() == 5 && letter(name[0]) && letter(name[1]) && letter(name[2]) &&
           name[3] >= u'0' && name[3] <= u'9' && name[4] == u':';
}

HANDLE OpenDevice(std::u16string_view name, DWORD access) {
    int fd = OpenInstrumentConnection();
    if (fd < 0) {
        SetLastError(ERROR_DEV_NOT_EXIST);
        return INVALID_HANDLE_VALUE;
    }
    instrument::Json reply;
    instrument::Json request = {{"op", "device_open"},
                                {"name", ToUtf8(name)},
                                {"access", access},
                                {"pid", static_cast<int>(getpid())}};
    if (!instrument::SendMessage(fd, request) || !instrument::ReceiveMessage(fd, reply)) {
        close(fd);
        SetLastError(ERROR_DEV_NOT_EXIST);
        return INVALID_HANDLE_VALUE;
    }
    if (!reply.value("ok", false)) {
        close(fd);
        SetLastError(reply.value("error", ERROR_FILE_NOT_FOUND));
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(0);
    return AddHandle(std::make_shared<DeviceObject>(fd, std::u16string(name)));
}

} // namespace ce_internal

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, void* overlapped) {
    if (overlapped != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    auto object = ce_internal::LookupHandleAs<ce_internal::DeviceObject>(device);
    if (!object) {
        return FALSE;
    }
    if ((in == nullptr && inSize != 0) || (out == nullptr && outSize != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    instrument::Json request = {{"op", "ioctl"},
                                {"code", code},
                                {"in", instrument::Bytes(in, in == nullptr ? 0 : inSize)},
                                {"out_size", outSize},
                                {"has_out", out != nullptr}};
    // A driver may read its request from the output buffer, as drivers on the instrument do.
    if (out != nullptr && outSize > 0) {
        request["out_content"] = instrument::Bytes(out, outSize);
    }
    instrument::Json reply;
    if (!object->Call(request, reply)) {
        SetLastError(ERROR_DEV_NOT_EXIST);
        return FALSE;
    }
    std::string data = instrument::BytesOf(reply["out"]);
    std::size_t copied = std::min<std::size_t>(data.size(), outSize);
    if (out != nullptr && copied > 0) {
        std::memcpy(out, data.data(), copied);
    }
    // Some requests answer through a 4-byte result word that the caller passes as the output
    // buffer with an output size of 0; the driver says so explicitly.
    if (out != nullptr && reply.contains("result_word")) {
        DWORD word = reply["result_word"].get<DWORD>();
        std::memcpy(out, &word, sizeof(word));
    }
    if (returned != nullptr) {
        *returned = reply.value("returned", static_cast<DWORD>(copied));
    }
    bool ok = reply.value("ok", false);
    SetLastError(ok ? 0 : reply.value("error", ERROR_GEN_FAILURE));
    return ok ? TRUE : FALSE;
}
