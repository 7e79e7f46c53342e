// The requests a program (and the `instrument` command) makes of the instrument over its
// socket, and what each answer holds: the one place where a request's name and its fields'
// names are spelled, for the side that sends it and the side that answers it alike.
//
// A request is a message (proto.h) whose kOp field holds the request's kName. Every answer
// holds kOk, and kError (a system error code) when kOk is false. A request that carries kTag
// gets its answer with the same tag; the program's runtime tags every request, because the
// threads of a program share one connection. An unknown request is answered
// {ok: false, error: ERROR_NOT_SUPPORTED}; a request with a field of the wrong type,
// {ok: false, error: ERROR_INVALID_PARAMETER}. The `instrument` command's own connections may
// make only Run, WaitIdle, Reset and PowerCut; anything else they ask is refused with
// ERROR_ACCESS_DENIED. Device I/O control requests, and the opening and closing of device
// handles, travel as compact frames instead (proto.h).
//
// A connection beyond the instrument's bounds (too many from its process, or in all) gets,
// unasked and before any request is read, {ok: false, error: kConnectionRefusedError} without
// a tag, and is closed.
#pragma once

#include "wire/error_codes.h"

namespace instrument::request {

// The fields of every request and every answer.
inline constexpr const char* kOp = "op";
inline constexpr const char* kTag = "tag";
inline constexpr const char* kOk = "ok";
inline constexpr const char* kError = "error";

// The error of the refusal of a connection beyond the instrument's bounds.
inline constexpr std::uint32_t kConnectionRefusedError = ERROR_TOO_MANY_OPEN_FILES;

// A program's first request on its connection: it names itself. The instrument takes the
// program's pid from the kernel, not from the request. Answer: ok.
struct Hello {
    static constexpr const char* kName = "hello";
    static constexpr const char* kPid = "pid";         // not read
    static constexpr const char* kProgram = "program"; // the program's CE path; not read
};

// Writes kEntry (an object with a "kind") to the journal, with the program's pid; a program
// may write only the kinds it journals itself. Answer: ok.
struct Journal {
    static constexpr const char* kName = "journal";
    static constexpr const char* kEntry = "entry";
};

// Starts the program kModule (a CE path) with the command line kCommandLine, owned by the
// program that asks. Answer: the new program's kPid.
struct Spawn {
    static constexpr const char* kName = "spawn";
    static constexpr const char* kModule = "module";
    static constexpr const char* kCommandLine = "cmdline";
    static constexpr const char* kOwner = "owner"; // the asker's pid; not read
    static constexpr const char* kPid = "pid";     // in the answer
};

// The `instrument run` command's request to an instrument that runs already: starts a program
// as Spawn does, owned by nobody. Answer: as Spawn's.
struct Run {
    static constexpr const char* kName = "run";
    static constexpr const char* kModule = Spawn::kModule;
    static constexpr const char* kCommandLine = Spawn::kCommandLine;
    static constexpr const char* kPid = Spawn::kPid;
};

// Ends the program kPid with the exit code kExitCode. Answer: ok, or ERROR_INVALID_HANDLE when
// no such program runs.
struct Terminate {
    static constexpr const char* kName = "terminate";
    static constexpr const char* kPid = "pid";
    static constexpr const char* kExitCode = "exit_code";
};

// The asking program ends with the exit code kExitCode. Answer: ok.
struct Exit {
    static constexpr const char* kName = "exit";
    static constexpr const char* kExitCode = Terminate::kExitCode;
};

// Waits until no program runs. Answer, once that is so: kLastExitStatus, the exit status of the
// program that ended last.
struct WaitIdle {
    static constexpr const char* kName = "wait_idle";
    static constexpr const char* kLastExitStatus = "last_exit_status";
};

// The operator's reset button. Answer, once the reset is done: ok, or ERROR_NOT_READY.
struct Reset {
    static constexpr const char* kName = "reset";
};

// The power is cut: every program ends, what the volumes' write cache held is lost, and the
// next boot is a cold one. A program asks it at the durability event kCount (kEvent on the CE
// path kPath) that the configuration planned the cut for; the `instrument power-cut` command
// asks it with no fields. Answer, once it is done: ok (a program that asks is ended first).
struct PowerCut {
    static constexpr const char* kName = "power_cut";
    static constexpr const char* kEvent = "event";
    static constexpr const char* kCount = "n";
    static constexpr const char* kPath = "path";
};

// Loads the driver that the registry key kKey (under HKEY_LOCAL_MACHINE) names, with the
// caller's kContext. Answer: the activation's kHandle and the new device's name kDevice.
struct ActivateDevice {
    static constexpr const char* kName = "activate_device";
    static constexpr const char* kKey = "key";
    static constexpr const char* kContext = "context";
    static constexpr const char* kHandle = "handle"; // in the answer
    static constexpr const char* kDevice = "device"; // in the answer
};

// Unloads the driver activation kHandle (as ActivateDevice answered it). Answer: ok, or
// ERROR_INVALID_HANDLE.
struct DeactivateDevice {
    static constexpr const char* kName = "deactivate_device";
    static constexpr const char* kHandle = ActivateDevice::kHandle;
};

// Opens a handle on the device kDeviceName with the access kAccess; the message form of
// the device open frame. Answer: the connection's new kHandle.
struct DeviceOpen {
    static constexpr const char* kName = "device_open";
    static constexpr const char* kDeviceName = "name";
    static constexpr const char* kAccess = "access";
    static constexpr const char* kHandle = "handle"; // in the answer
};

// Closes the connection's device handle kHandle. Answer: ok, or ERROR_INVALID_HANDLE.
struct DeviceClose {
    static constexpr const char* kName = "device_close";
    static constexpr const char* kHandle = DeviceOpen::kHandle;
};

// Asks for the program's pipes. Answer: ok, with two descriptors: the end the program writes
// its further requests to and the end it reads their answers from.
struct Channel {
    static constexpr const char* kName = "channel";
};

// Lists the files on mounted volumes that match kPattern (a CE path with wildcards).
// Answer: kEntries, an array of objects with kEntryName, kDirectory and kSize.
struct MountFind {
    static constexpr const char* kName = "mount_find";
    static constexpr const char* kPattern = "pattern";
    static constexpr const char* kEntries = "entries";
    static constexpr const char* kEntryName = "name";
    static constexpr const char* kDirectory = "directory";
    static constexpr const char* kSize = "size";
};

// Opens the file kPath on a mounted volume for reading (kAccess with write access is refused:
// the volumes are mounted read-only), on a connection of its own. Answer: the file's kSize.
// The connection then carries MountRead requests until it ends.
struct MountOpen {
    static constexpr const char* kName = "mount_open";
    static constexpr const char* kPath = "path";
    static constexpr const char* kAccess = "access";
    static constexpr const char* kSize = "size"; // in the answer
};

// Reads kSize bytes (at most 1 MiB) at kOffset + 2^32 kOffsetHigh of the file a MountOpen
// opened. The instrument does not read kOp: every message on that connection is a read.
// Answer: kRaw, the count of the bytes that follow the answer as they are.
struct MountRead {
    static constexpr const char* kName = "read";
    static constexpr const char* kOffset = "offset";
    static constexpr const char* kOffsetHigh = "offset_high";
    static constexpr const char* kSize = "size";
    static constexpr const char* kRaw = "raw"; // in the answer
};

// Opens the serial port kPort (named kDeviceName by the program) with kAccess, on a connection
// of its own, which holds the port until a SerialClose or its end. Answer: ok, with the
// line's descriptor.
struct SerialOpen {
    static constexpr const char* kName = "serial_open";
    static constexpr const char* kPort = "port";
    static constexpr const char* kDeviceName = "name";
    static constexpr const char* kAccess = "access";
    static constexpr const char* kPid = "pid"; // not read: the kernel tells the peer
};

// Frees the port the connection's SerialOpen holds. Answer: ok; any other request on that
// connection is answered ERROR_NOT_SUPPORTED.
struct SerialClose {
    static constexpr const char* kName = "serial_close";
};

} // namespace instrument::request
