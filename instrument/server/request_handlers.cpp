// The handlers of the requests a connection of the instrument's socket serves, and the table
// that finds each by its name.
#include "connection.h"

#include "instrument/link/text.h"
#include "instrument/link/utf.h"
#include "mounted_stream.h"
#include "wire/error_codes.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string_view>
#include <utility>

namespace instrument {
namespace {

// What a program journals itself (the platform layer and wceload): its windows, dialogs and
// message boxes, its log and progress, the files it copied and the cabinets it installed.
// Every other kind (boot, program starts and ends, device opens and requests, restarts...)
// only the instrument writes.
bool ProgramMayJournal(const std::string& kind) {
    static constexpr std::string_view kKinds[] = {
        "beep",           "cab_install",       "caption",    "dialog_end",  "dialog_picture",
        "dialog_waiting", "file_copy",         "log",        "message_box", "press",
        "progress",       "serial_bytes_lost", "volume_full"};
    return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
}

} // namespace

SocketServer::Connection::After SocketServer::Connection::OnHello(const Json&, MessageFields&,
                                                                  Json&) {
    helloPid = peer.pid;
    return After::Answer;
}

SocketServer::Connection::After SocketServer::Connection::OnJournal(const Json&, MessageFields& f,
                                                                    Json& reply) {
    Json entry = f.Object(request::Journal::kEntry);
    auto kind = entry.find("kind");
    if (kind == entry.end() || !kind->is_string()) {
        reply = Failed(ERROR_INVALID_PARAMETER);
    } else if (!ProgramMayJournal(kind->get_ref<const std::string&>())) {
        reply = Failed(ERROR_ACCESS_DENIED);
    } else if (f.Valid()) {
        entry["pid"] = peer.pid;
        server.parts_.journal.Write(std::move(entry));
    }
    return After::Answer;
}

SocketServer::Connection::After SocketServer::Connection::Start(MessageFields& f, Json& reply,
                                                                int owner) {
    const std::string module = f.Text(request::Spawn::kModule);
    const std::string commandLine = f.Text(request::Spawn::kCommandLine);
    if (f.Valid()) {
        std::uint32_t error = 0;
        int pid = server.parts_.programs.StartProgram(module, commandLine, owner, &error);
        reply = pid > 0 ? Json{{request::kOk, true}, {request::Spawn::kPid, pid}} : Failed(error);
    }
    return After::Answer;
}

SocketServer::Connection::After SocketServer::Connection::OnSpawn(const Json&, MessageFields& f,
                                                                  Json& reply) {
    return Start(f, reply, helloPid);
}

SocketServer::Connection::After SocketServer::Connection::OnRun(const Json&, MessageFields& f,
                                                                Json& reply) {
    return Start(f, reply, 0);
}

SocketServer::Connection::After SocketServer::Connection::OnTerminate(const Json&, MessageFields& f,
                                                                      Json& reply) {
    const int pid = f.Int(request::Terminate::kPid);
    const std::uint32_t exitCode = f.Word(request::Terminate::kExitCode);
    if (f.Valid() && !server.parts_.programs.TerminateProgram(pid, exitCode)) {
        reply = Failed(ERROR_INVALID_HANDLE);
    }
    return After::Answer;
}

SocketServer::Connection::After SocketServer::Connection::OnExit(const Json&, MessageFields& f,
                                                                 Json&) {
    const std::uint32_t exitCode = f.Word(request::Exit::kExitCode);
    if (f.Valid()) {
        server.parts_.programs.ProgramEnding(helloPid, exitCode);
    }
    return After::Answer;
}

SocketServer::Connection::After SocketServer::Connection::OnWaitIdle(const Json&, MessageFields&,
                                                                     Json& reply) {
    reply[request::WaitIdle::kLastExitStatus] = server.parts_.resets.WaitIdle();
    return After::Answer;
}

SocketServer::Connection::After SocketServer::Connection::OnReset(const Json&, MessageFields&,
                                                                  Json& reply) {
    if (!server.parts_.resets.OperatorReset()) {
        reply = Failed(ERROR_NOT_READY);
    }
    return After::Answer;
}

SocketServer::Connection::After SocketServer::Connection::OnPowerCut(const Json& message,
                                                                     MessageFields& f, Json&) {
    using request::PowerCut;
    Json entry = {{"kind", "power_cut"}};
    if (message.contains(PowerCut::kCount)) {
        entry["n"] = f.Word(PowerCut::kCount);
        entry["event"] = f.Text(PowerCut::kEvent);
        entry["path"] = f.Text(PowerCut::kPath);
    } else {
        entry["by"] = "operator";
    }
    if (f.Valid()) {
        server.parts_.resets.PowerCut(std::move(entry));
    }
    return After::Answer;
}

SocketServer::Connection::After
SocketServer::Connection::OnActivateDevice(const Json& message, MessageFields& f, Json& reply) {
    using request::ActivateDevice;
    Json checked = {{ActivateDevice::kContext, f.Word(ActivateDevice::kContext)}};
    if (message.contains(ActivateDevice::kKey)) {
        checked[ActivateDevice::kKey] = f.Text(ActivateDevice::kKey);
    }
    if (f.Valid()) {
        reply = server.parts_.devices.Activate(checked, helloPid);
    }
    return After::Answer;
}

SocketServer::Connection::After
SocketServer::Connection::OnDeactivateDevice(const Json&, MessageFields& f, Json& reply) {
    using request::DeactivateDevice;
    Json checked = {{DeactivateDevice::kHandle, f.Word(DeactivateDevice::kHandle)}};
    if (f.Valid()) {
        reply = server.parts_.devices.Deactivate(checked, helloPid);
    }
    return After::Answer;
}

SocketServer::Connection::After
SocketServer::Connection::OnDeviceOpen(const Json&, MessageFields& f, Json& reply) {
    using request::DeviceOpen;
    const std::string name = AsciiUpper(f.Text(DeviceOpen::kDeviceName));
    const std::uint32_t access = f.Word(DeviceOpen::kAccess);
    if (f.Valid()) {
        DeviceReply opened = server.OpenDevice(devices, 0, name, access, peer.pid);
        reply = opened.ok ? Json{{request::kOk, true}, {DeviceOpen::kHandle, opened.returned}}
                          : Failed(opened.error);
    }
    return After::Answer;
}

SocketServer::Connection::After
SocketServer::Connection::OnDeviceClose(const Json&, MessageFields& f, Json& reply) {
    const std::uint32_t handle = f.Word(request::DeviceClose::kHandle);
    if (f.Valid() && !devices.Close(handle)) {
        reply = Failed(ERROR_INVALID_HANDLE);
    }
    return After::Answer;
}

SocketServer::Connection::After SocketServer::Connection::OnChannel(const Json&, MessageFields&,
                                                                    Json& reply) {
    if (pipeReader || peer.kind != Peer::Kind::Program) {
        reply = Failed(ERROR_INVALID_PARAMETER);
        return After::Answer;
    }
    std::optional<host::UniqueFd> got = server.OpenChannel(devices, tagged ? Json(tag) : Json());
    if (!got) {
        return After::End;
    }
    requests = std::move(*got);
    pipeReader.emplace(requests.Get());
    std::lock_guard guard(server.lock_);
    if (server.stopping_) {
        return After::End;
    }
    server.requestPipes_[fd] = requests.Get();
    return After::Answered;
}

SocketServer::Connection::After SocketServer::Connection::OnMountFind(const Json&, MessageFields& f,
                                                                      Json& reply) {
    using request::MountFind;
    std::u16string pattern;
    const std::string text = f.Text(MountFind::kPattern);
    if (!f.Valid()) {
        return After::Answer;
    }
    std::vector<MountEntry> entries;
    std::uint32_t error = Utf8ToUtf16(text, pattern)
                              ? server.parts_.devices.Storage().Find(pattern, entries)
                              : ERROR_INVALID_NAME;
    if (error != 0) {
        reply = Failed(error);
        return After::Answer;
    }
    Json list = Json::array();
    for (const auto& e : entries) {
        list.push_back({{MountFind::kEntryName, e.name},
                        {MountFind::kDirectory, e.directory},
                        {MountFind::kSize, e.size}});
    }
    reply[MountFind::kEntries] = std::move(list);
    return After::Answer;
}

SocketServer::Connection::After SocketServer::Connection::OnMountOpen(const Json&, MessageFields& f,
                                                                      Json&) {
    const std::string path = f.Text(request::MountOpen::kPath);
    const std::uint32_t access = f.Word(request::MountOpen::kAccess);
    if (!f.Valid()) {
        return After::Answer;
    }
    ServeMountedFile(fd, server.parts_.devices.Storage(), path, access);
    return After::End;
}

SocketServer::Connection::After SocketServer::Connection::OnSerialOpen(const Json&,
                                                                       MessageFields& f, Json&) {
    using request::SerialOpen;
    Json checked = {{SerialOpen::kPort, f.Word(SerialOpen::kPort)},
                    {SerialOpen::kDeviceName, f.Text(SerialOpen::kDeviceName)},
                    {SerialOpen::kAccess, f.Word(SerialOpen::kAccess)},
                    {SerialOpen::kPid, peer.pid}};
    if (!f.Valid()) {
        return After::Answer;
    }
    server.parts_.serial.Serve(fd, checked);
    return After::End;
}

const SocketServer::Connection::Route SocketServer::Connection::kRoutes[] = {
    {request::Hello::kName, &Connection::OnHello, false},
    {request::Journal::kName, &Connection::OnJournal, false},
    {request::Spawn::kName, &Connection::OnSpawn, false},
    {request::Run::kName, &Connection::OnRun, true},
    {request::Terminate::kName, &Connection::OnTerminate, false},
    {request::Exit::kName, &Connection::OnExit, false},
    {request::WaitIdle::kName, &Connection::OnWaitIdle, true},
    {request::Reset::kName, &Connection::OnReset, true},
    {request::PowerCut::kName, &Connection::OnPowerCut, true},
    {request::ActivateDevice::kName, &Connection::OnActivateDevice, false},
    {request::DeactivateDevice::kName, &Connection::OnDeactivateDevice, false},
    {request::DeviceOpen::kName, &Connection::OnDeviceOpen, false},
    {request::DeviceClose::kName, &Connection::OnDeviceClose, false},
    {request::Channel::kName, &Connection::OnChannel, false},
    {request::MountFind::kName, &Connection::OnMountFind, false},
    {request::MountOpen::kName, &Connection::OnMountOpen, false},
    {request::SerialOpen::kName, &Connection::OnSerialOpen, false},
};

bool SocketServer::Connection::DeviceFrame(const std::vector<std::uint8_t>& body) {
    DeviceRequest device;
    if (!DecodeDeviceRequest(body.data(), body.size(), device)) {
        return false;
    }
    if (peer.kind == Peer::Kind::Command) {
        DeviceReply refused;
        refused.tag = device.tag;
        refused.error = ERROR_ACCESS_DENIED;
        return devices.Send(EncodeDeviceReply(refused));
    }
    if (device.kind == kDeviceOpenFrame) {
        return devices.Send(EncodeDeviceReply(
            server.OpenDevice(devices, device.tag, device.in, device.code, peer.pid)));
    }
    if (device.kind == kDevicePostedOpenFrame) {
        // Not answered: the program has the handle already; a failure shows in the journal
        // and in the answers to its requests on it.
        server.OpenDevice(devices, device.tag, device.in, device.code, peer.pid, device.handle);
        return true;
    }
    if (device.kind == kDeviceCloseFrame) {
        devices.Close(device.handle); // not answered (proto.h)
        return true;
    }
    return devices.Request(std::move(device));
}

bool SocketServer::Connection::Message(const std::vector<std::uint8_t>& body) {
    Json message;
    if (!DecodeMessage(body.data(), body.size(), message)) {
        return false;
    }
    MessageFields f(message);
    const std::string op = f.Text(request::kOp);
    tagged = message.contains(request::kTag);
    tag = f.Word(request::kTag);
    Json reply = {{request::kOk, true}};
    if (f.Valid()) {
        const Route* route = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                          [&](const Route& r) { return op == r.name; });
        const bool known = route != std::end(kRoutes);
        if (peer.kind == Peer::Kind::Command && !(known && route->commandMayAsk)) {
            reply = Failed(ERROR_ACCESS_DENIED);
        } else if (!known) {
            reply = Failed(ERROR_NOT_SUPPORTED);
        } else {
            switch ((this->*route->handler)(message, f, reply)) {
            case After::Answer:
                break;
            case After::Answered:
                return true;
            case After::End:
                return false;
            }
        }
    }
    if (!f.Valid()) {
        reply = Failed(ERROR_INVALID_PARAMETER);
    } else if (tagged) {
        reply[request::kTag] = tag;
    }
    return devices.Send(EncodeMessage(reply));
}

} // namespace instrument
