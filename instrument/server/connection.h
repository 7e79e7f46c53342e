// One connection of the instrument's socket while the server reads its requests, and the handler
// of each request (request_handlers.cpp), found by the request's name in a table.
#pragma once

#include "connection_devices.h"
#include "instrument/link/proto.h"
#include "instrument/link/requests.h"
#include "socket_server.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace instrument {

// The answer of a request that failed with error.
inline Json Failed(std::uint32_t error) {
    return {{request::kOk, false}, {request::kError, error}};
}

// One connection's state while Serve reads its requests, and the handler of each request,
// found by its name in kRoutes. A handler reads the request's fields through f (a field of the
// wrong type makes the whole request invalid, which Message answers) and fills the reply.
struct SocketServer::Connection {
    // What follows a request's handler.
    enum class After {
        Answer,   // the reply goes out, then the next request is read
        Answered, // the handler has sent the answer itself; the next request is read
        End,      // the connection ends (it was handed on, or its pipes could not be set up)
    };
    using Handler = After (Connection::*)(const Json& message, MessageFields& f, Json& reply);
    struct Route {
        const char* name;
        Handler handler;
        bool commandMayAsk; // a connection of the `instrument` command may make it too
    };
    static const Route kRoutes[];

    Connection(SocketServer& owner, int socket, const Peer& other)
        : server(owner), fd(socket), peer(other),
          devices(socket, other.pid, owner.parts_.journal, owner.parts_.resets),
          socketReader(socket) {}

    // The next frame's body, from the socket or, once the program has its pipes, from the
    // request pipe; false at the end of either.
    bool NextFrame(std::vector<std::uint8_t>& body) {
        return pipeReader ? pipeReader->Next(body) : socketReader.Next(body);
    }
    // Serve one device frame or one request message; false when the connection ends.
    bool DeviceFrame(const std::vector<std::uint8_t>& body);
    bool Message(const std::vector<std::uint8_t>& body);

    After OnHello(const Json&, MessageFields&, Json&);
    After OnJournal(const Json&, MessageFields& f, Json& reply);
    // A program started for a program (Spawn) is owned by it; one for the command, by nobody.
    After Start(MessageFields& f, Json& reply, int owner);
    After OnSpawn(const Json&, MessageFields& f, Json& reply);
    After OnRun(const Json&, MessageFields& f, Json& reply);
    After OnTerminate(const Json&, MessageFields& f, Json& reply);
    After OnExit(const Json&, MessageFields& f, Json&);
    After OnWaitIdle(const Json&, MessageFields&, Json& reply);
    // The operator's reset button; answered once the reset is done.
    After OnReset(const Json&, MessageFields&, Json& reply);
    // The power cut a program's durability event planned, or the `instrument power-cut`
    // command's; answered once it is done (a program that asks is ended by it).
    After OnPowerCut(const Json& message, MessageFields& f, Json&);
    After OnActivateDevice(const Json& message, MessageFields& f, Json& reply);
    After OnDeactivateDevice(const Json&, MessageFields& f, Json& reply);
    After OnDeviceOpen(const Json&, MessageFields& f, Json& reply);
    After OnDeviceClose(const Json&, MessageFields& f, Json& reply);
    After OnChannel(const Json&, MessageFields&, Json& reply);
    After OnMountFind(const Json&, MessageFields& f, Json& reply);
    // The connection goes on as the file's (mounted_stream.h).
    After OnMountOpen(const Json&, MessageFields& f, Json&);
    // The connection goes on as the port's (serial_ports.h).
    After OnSerialOpen(const Json&, MessageFields& f, Json&);

    SocketServer& server;
    const int fd;
    const Peer& peer;
    ConnectionDevices devices;
    int helloPid = 0; // the peer's pid once it has said hello
    FrameReader socketReader;
    // Once the program has its pipes, its requests come through the request pipe, which ends
    // when the program is gone (or when the instrument stops serving: ShutdownConnectionsLocked).
    host::UniqueFd requests;
    std::optional<FrameReader> pipeReader;
    // Whether the request being served carries a tag, and the tag.
    bool tagged = false;
    std::uint32_t tag = 0;
};

} // namespace instrument
