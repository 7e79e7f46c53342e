#include "system/device.h"

#include "ce/kernel.h"
#include "core/connection.h"
#include "core/front_end.h"
#include "core/handles.h"
#include "core/text_convert.h"
#include "instrument/link/folder_index.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>

namespace ce_internal {
namespace {

// An open device: a handle of the instrument's device manager on the program's connection.
// Its requests are one at a time; requests on other handles go on meanwhile.
class DeviceObject : public HandleObject {
  public:
    DeviceObject(std::uint32_t handle, std::u16string name)
        : handle_(handle), name_(std::move(name)) {}
    ~DeviceObject() override {
        instrument::DeviceRequest close;
        close.kind = instrument::kDeviceCloseFrame;
        close.handle = handle_;
        PostDevice(close);
    }
    const char* Kind() const override { return "device"; }

    bool Call(instrument::DeviceRequest& request, instrument::DeviceReply& reply) {
        std::lock_guard guard(lock_);
        request.handle = handle_;
        return CallDevice(request, reply);
    }

  private:
    const std::uint32_t handle_;
    std::u16string name_;
    std::mutex lock_;
};

// The devices whose answered open said that their opens never fail (case-folded names): their
// later opens are posted, with a handle the program names, and cost no round trip.
class PostedOpens {
  public:
    bool Knows(const std::u16string& name) {
        std::lock_guard guard(lock_);
        return names_.count(name) > 0;
    }
    void Learn(const std::u16string& name) {
        std::lock_guard guard(lock_);
        names_.insert(name);
    }
    std::uint32_t NextHandle() { return next_.fetch_add(1, std::memory_order_relaxed); }

  private:
    std::mutex lock_;
    std::set<std::u16string> names_;
    std::atomic<std::uint32_t> next_{instrument::kPostedHandleFirst};
};

PostedOpens& postedOpens() {
    static PostedOpens* opens = new PostedOpens; // lives until the process ends
    return *opens;
}

} // namespace

bool IsDeviceName(std::u16string_view name) {
    auto letter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
    return name.size() == 5 && letter(name[0]) && letter(name[1]) && letter(name[2]) &&
           name[3] >= u'0' && name[3] <= u'9' && name[4] == u':';
}

HANDLE OpenDevice(std::u16string_view name, DWORD access) {
    const std::u16string folded = instrument::FoldName(name);
    instrument::DeviceRequest open;
    open.kind = instrument::kDeviceOpenFrame;
    open.code = access;
    open.in = ToUtf8(name);
    PostedOpens& posted = postedOpens();
    if (posted.Knows(folded)) {
        // The instrument journals the open before it reads the requests that follow it.
        open.kind = instrument::kDevicePostedOpenFrame;
        open.handle = posted.NextHandle();
        if (!PostDevice(open)) {
            SetLastError(ERROR_DEV_NOT_EXIST);
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(0);
        return AddHandle(std::make_shared<DeviceObject>(open.handle, std::u16string(name)));
    }
    instrument::DeviceReply reply;
    if (!CallDevice(open, reply)) {
        SetLastError(ERROR_DEV_NOT_EXIST);
        return INVALID_HANDLE_VALUE;
    }
    if (!reply.ok) {
        SetLastError(reply.error);
        return INVALID_HANDLE_VALUE;
    }
    if (reply.opensAlways) {
        posted.Learn(folded);
    }
    SetLastError(0);
    return AddHandle(std::make_shared<DeviceObject>(reply.returned, std::u16string(name)));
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
    instrument::DeviceRequest request;
    request.code = code;
    request.outSize = outSize;
    request.hasOut = out != nullptr;
    if (in != nullptr && inSize > 0) {
        request.in.assign(static_cast<const char*>(in), inSize);
    }
    // A driver may read its request from the output buffer, as drivers on the instrument do.
    if (out != nullptr && outSize > 0) {
        request.outContent.assign(static_cast<const char*>(out), outSize);
    }
    ce_internal::BeforeDeviceRequest();
    instrument::DeviceReply reply;
    if (!object->Call(request, reply)) {
        SetLastError(ERROR_DEV_NOT_EXIST);
        return FALSE;
    }
    std::size_t copied = std::min<std::size_t>(reply.out.size(), outSize);
    if (out != nullptr && copied > 0) {
        std::memcpy(out, reply.out.data(), copied);
    }
    // Some requests answer through a 4-byte result word that the caller passes as the output
    // buffer with an output size of 0; the driver says so explicitly.
    if (out != nullptr && reply.resultWord) {
        DWORD word = *reply.resultWord;
        std::memcpy(out, &word, sizeof(word));
    }
    if (returned != nullptr) {
        *returned = reply.returned;
    }
    SetLastError(reply.ok ? 0 : reply.error);
    return reply.ok ? TRUE : FALSE;
}
