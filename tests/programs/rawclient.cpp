// A program of the instrument for end-to-end tests of the instrument's socket: it talks to
// the instrument in raw messages, as no well-behaved program would. Its command line is a
// verb and the verb's text:
//   garbage         send malformed messages, each case on a fresh connection, and print
//                   "CASE: REPLY" for each ("closed" when the instrument ended the
//                   connection, "ok" or "error N" for an answer, the whole answer for
//                   an unknown request)
//   journal KIND    journal an entry of KIND; prints "ok" or "error N"
//   soak N          open and close "GIO1:" N times; prints the instrument's threads, VmRSS
//                   and VmSize (kB) after the first 10000 opens and at the end
//   wait CEPATH     wait (up to 60 s) until the file CEPATH exists
//   threads N M     N threads at once, each making M requests on a "GIO1:" handle of its own
//                   and M one-shot queries; prints "requests OK FAILED"
//   stall P N       N connections that send nothing, held by this program (P 0) or by each of
//                   P child processes; then prints "refused: R" (those the instrument refused),
//                   "port: X" and "other: X" (a serial port this program opens, and a request
//                   of another process on a new connection: "served" or "refused"), "gio: ok"
//                   when this program's own connection still serves it, "threads: D" (how many
//                   threads the instrument gained), and after the stalled ones are closed
//                   "port after: X"
#include "ce/kernel.h"
#include "ce/winmain.h"
#include "channels/device_port.h"
#include "host/unique_fd.h"
#include "instrument/link/proto.h"
#include "probe_text.h"
#include "wire/byte_order.h"
#include "wire/gio.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using instrument::Json;

using probe_text::Narrow;

host::UniqueFd Connect() {
    const char* root = std::getenv("INSTRUMENT_ROOT");
    return host::UniqueFd(
        instrument::ConnectToInstrument(std::filesystem::path(root ? root : "") / ".instrument"));
}

bool SendRaw(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> frame;
    wire::AppendLe32(frame, static_cast<std::uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// The answer to a message or to a device request, and the handle a device_open gave.
std::string Answer(int fd, std::uint32_t* handle = nullptr) {
    std::vector<std::uint8_t> body;
    instrument::FrameReader reader(fd);
    if (!reader.Next(body)) {
        return "closed";
    }
    instrument::DeviceReply device;
    if (instrument::DecodeDeviceReply(body.data(), body.size(), device)) {
        return device.ok ? "ok" : "error " + std::to_string(device.error);
    }
    Json reply;
    if (!instrument::DecodeMessage(body.data(), body.size(), reply)) {
        return "closed";
    }
    if (handle != nullptr) {
        *handle = reply.value("handle", 0u);
    }
    if (reply.value("ok", false)) {
        return "ok";
    }
    return "error " + std::to_string(reply.value("error", 0u));
}

// A request for the status word of "GIO1:" on a handle.
instrument::DeviceRequest StatusRequest(std::uint32_t handle) {
    instrument::DeviceRequest r;
    r.handle = handle;
    r.code = IOCTL_GIO_STATUS;
    r.outSize = 4;
    r.hasOut = true;
    return r;
}

// Sends the messages in order and tells the answer to the last.
std::string Exchange(const std::vector<Json>& messages) {
    host::UniqueFd fd = Connect();
    std::string answer = "closed";
    for (const Json& m : messages) {
        if (!instrument::SendMessage(fd.Get(), m)) {
            return "closed";
        }
        answer = Answer(fd.Get());
    }
    return answer;
}

// Sends raw bytes, ends the sending side and tells the answer.
std::string ExchangeRaw(const std::vector<std::uint8_t>& bytes) {
    host::UniqueFd fd = Connect();
    SendRaw(fd.Get(), bytes);
    shutdown(fd.Get(), SHUT_WR);
    return Answer(fd.Get());
}

int Garbage() {
    const Json hello = {{"op", "hello"}, {"pid", 1}};
    struct Case {
        const char* name;
        std::vector<Json> messages;
    };
    const Case cases[] = {
        {"op-number", {{{"op", 5}}}},
        {"op-missing", {hello, {{"tag", 7}}}},
        {"journal-entry-text", {hello, {{"op", "journal"}, {"entry", "text"}}}},
        {"journal-kind-number", {hello, {{"op", "journal"}, {"entry", {{"kind", 1}}}}}},
        {"spawn-module-number", {hello, {{"op", "spawn"}, {"module", 12}, {"cmdline", ""}}}},
        {"terminate-pid-text", {{{"op", "terminate"}, {"pid", "x"}}}},
        {"exit-code-negative", {hello, {{"op", "exit"}, {"exit_code", -1}}}},
        {"activate-context-float", {{{"op", "activate_device"}, {"key", "K"}, {"context", 1.5}}}},
        {"device-open-name-array", {{{"op", "device_open"}, {"name", {1}}}}},
        {"serial-open-port-text", {{{"op", "serial_open"}, {"port", "1"}}}},
        {"device-close-handle-text",
         {{{"op", "device_open"}, {"name", "GIO1:"}, {"access", 0xC0000000u}},
          {{"op", "device_close"}, {"handle", "x"}}}},
        {"device-close-unknown",
         {{{"op", "device_open"}, {"name", "GIO1:"}, {"access", 0xC0000000u}},
          {{"op", "device_close"}, {"handle", 99}}}},
    };
    for (const Case& c : cases) {
        std::printf("%s: %s\n", c.name, Exchange(c.messages).c_str());
    }

    // The whole answer to a request the instrument does not know.
    {
        host::UniqueFd fd = Connect();
        Json reply;
        const bool answered =
            instrument::SendMessage(fd.Get(), {{"op", "no_such_request"}, {"tag", 7}}) &&
            instrument::ReceiveMessage(fd.Get(), reply);
        std::printf("op-unknown: %s\n", answered ? reply.dump().c_str() : "closed");
    }

    // A device handle goes on answering after a malformed request; a handle the connection
    // did not open, or one it closed, answers nothing.
    {
        host::UniqueFd fd = Connect();
        const Json open = {{"op", "device_open"}, {"name", "GIO1:"}, {"access", 0xC0000000u}};
        std::uint32_t handle = 0;
        instrument::SendMessage(fd.Get(), open);
        std::string answers = Answer(fd.Get(), &handle);
        instrument::SendMessage(fd.Get(), {{"op", "device_close"}, {"handle", -1}});
        answers += "," + Answer(fd.Get());
        instrument::SendFrame(fd.Get(), instrument::EncodeDeviceRequest(StatusRequest(handle)));
        answers += "," + Answer(fd.Get());
        std::printf("ioctl-after-malformed: %s\n", answers.c_str());
        instrument::SendFrame(fd.Get(), instrument::EncodeDeviceRequest(StatusRequest(handle + 1)));
        std::printf("ioctl-unknown-handle: %s\n", Answer(fd.Get()).c_str());
        instrument::SendMessage(fd.Get(), {{"op", "device_close"}, {"handle", handle}});
        Answer(fd.Get());
        instrument::SendFrame(fd.Get(), instrument::EncodeDeviceRequest(StatusRequest(handle)));
        std::printf("ioctl-closed-handle: %s\n", Answer(fd.Get()).c_str());
        // Sizes that do not add up to the frame's length end the connection.
        std::vector<std::uint8_t> frame = instrument::EncodeDeviceRequest(StatusRequest(handle));
        frame[4 + 20] = 1; // one byte of input that the frame does not hold
        SendRaw(fd.Get(), frame);
        std::printf("ioctl-sizes: %s\n", Answer(fd.Get()).c_str());
    }

    // A close frame gets no answer: the next answer read is that of the request after it.
    {
        host::UniqueFd fd = Connect();
        instrument::DeviceRequest open;
        open.kind = instrument::kDeviceOpenFrame;
        open.tag = 1;
        open.code = 0xC0000000u;
        open.in = "GIO1:";
        instrument::DeviceRequest close;
        close.kind = instrument::kDeviceCloseFrame;
        close.tag = 2;
        instrument::DeviceReply opened;
        instrument::DeviceReply next;
        std::vector<std::uint8_t> body;
        instrument::FrameReader reader(fd.Get());
        bool ok = instrument::SendFrame(fd.Get(), instrument::EncodeDeviceRequest(open)) &&
                  reader.Next(body) &&
                  instrument::DecodeDeviceReply(body.data(), body.size(), opened) && opened.ok;
        close.handle = opened.returned;
        instrument::DeviceRequest status = StatusRequest(opened.returned);
        status.tag = 3;
        ok = ok && instrument::SendFrame(fd.Get(), instrument::EncodeDeviceRequest(close)) &&
             instrument::SendFrame(fd.Get(), instrument::EncodeDeviceRequest(status)) &&
             reader.Next(body) && instrument::DecodeDeviceReply(body.data(), body.size(), next);
        std::printf("close-frame-then-ioctl: %s\n",
                    !ok ? "closed"
                        : ("tag " + std::to_string(next.tag) +
                           (next.ok ? " ok" : " error " + std::to_string(next.error)))
                              .c_str());
    }

    // Posted opens name their handle: one in use, or one of the instrument's range, is refused
    // (and journalled so) without touching the handle open under that number.
    {
        host::UniqueFd fd = Connect();
        instrument::FrameReader reader(fd.Get());
        std::vector<std::uint8_t> body;
        auto open = [&](std::uint8_t kind, std::uint32_t tag, const char* name,
                        std::uint32_t access, std::uint32_t handle) {
            instrument::DeviceRequest r;
            r.kind = kind;
            r.tag = tag;
            r.code = access;
            r.in = name;
            r.handle = handle;
            return instrument::SendFrame(fd.Get(), instrument::EncodeDeviceRequest(r));
        };
        auto status = [&](std::uint32_t tag, std::uint32_t handle) {
            instrument::DeviceRequest r = StatusRequest(handle);
            r.tag = tag;
            instrument::DeviceReply reply;
            const bool got = instrument::SendFrame(fd.Get(), instrument::EncodeDeviceRequest(r)) &&
                             reader.Next(body) &&
                             instrument::DecodeDeviceReply(body.data(), body.size(), reply);
            return !got ? std::string("closed")
                        : "tag " + std::to_string(reply.tag) +
                              (reply.ok ? " ok" : " error " + std::to_string(reply.error));
        };
        const std::uint32_t posted = instrument::kPostedHandleFirst;
        instrument::DeviceReply opened;
        const bool ok =
            open(instrument::kDeviceOpenFrame, 1, "gio1:", 0x40000000u, 0) && reader.Next(body) &&
            instrument::DecodeDeviceReply(body.data(), body.size(), opened) && opened.ok;
        std::string answers = ok ? "opens-always " + std::to_string(opened.opensAlways ? 1 : 0)
                                 : std::string("closed");
        open(instrument::kDevicePostedOpenFrame, 2, "GIO1:", 0x80000000u, posted);
        answers += ", " + status(3, posted);
        open(instrument::kDevicePostedOpenFrame, 4, "NOPE1:", 0x80000000u, posted);
        open(instrument::kDevicePostedOpenFrame, 5, "GIO1:", 0x80000000u, opened.returned);
        open(instrument::kDevicePostedOpenFrame, 6, "NOPE1:", 0x80000000u, posted + 1);
        answers += ", " + status(7, posted) + ", " + status(8, posted + 1);
        std::printf("posted-open: %s\n", answers.c_str());
    }

    std::vector<std::uint8_t> truncated = Frame(std::vector<std::uint8_t>(100, 0xA0));
    truncated.resize(14);
    std::printf("truncated-frame: %s\n", ExchangeRaw(truncated).c_str());

    std::vector<std::uint8_t> deep(200000, 0x81); // arrays of one element, one in the other
    deep.push_back(0xF6);
    std::printf("deep-nesting: %s\n", ExchangeRaw(Frame(deep)).c_str());

    std::vector<std::uint8_t> deepObjects;
    for (int i = 0; i < 200000; ++i) {
        deepObjects.insert(deepObjects.end(), {0xA1, 0x61, 'a'}); // {"a": ...}
    }
    deepObjects.push_back(0xF6);
    std::printf("deep-objects: %s\n", ExchangeRaw(Frame(deepObjects)).c_str());

    std::vector<std::uint8_t> huge;
    wire::AppendLe32(huge, 64u << 20);
    huge.insert(huge.end(), 4096, 0xA0);
    std::printf("huge-length: %s\n", ExchangeRaw(huge).c_str());

    // An array that claims 2^64 - 2 elements.
    std::printf("huge-count: %s\n",
                ExchangeRaw(Frame({0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})).c_str());

    std::mt19937 random(20240611);
    std::vector<std::uint8_t> noise(4096);
    for (auto& b : noise) {
        b = static_cast<std::uint8_t>(random());
    }
    std::printf("random-bytes: %s\n", ExchangeRaw(noise).c_str());
    std::vector<std::uint8_t> framedNoise(noise.begin(), noise.begin() + 1000);
    std::printf("random-body: %s\n", ExchangeRaw(Frame(framedNoise)).c_str());

    std::printf("not-an-object: %s\n", ExchangeRaw(Frame({0x83, 0x01, 0x02, 0x03})).c_str());

    // The instrument still serves this program.
    HANDLE gio = CreateFileW(kGioDeviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    std::printf("afterwards: %s\n", gio != INVALID_HANDLE_VALUE ? "ok" : "refused");
    CloseHandle(gio);
    return 0;
}

int JournalKind(const std::string& kind) {
    Json entry = {{"text", "SUCCESS"}};
    if (!kind.empty()) {
        entry["kind"] = kind;
    }
    std::printf(
        "%s\n",
        Exchange({{{"op", "hello"}, {"pid", 1}}, {{"op", "journal"}, {"entry", entry}}}).c_str());
    return 0;
}

// Threads, VmRSS and VmSize (kB) of a process.
std::vector<long> Figures(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::vector<long> figures(3, -1);
    const char* names[] = {"Threads:", "VmRSS:", "VmSize:"};
    std::string line;
    while (std::getline(in, line)) {
        for (int i = 0; i < 3; ++i) {
            if (line.rfind(names[i], 0) == 0) {
                figures[static_cast<std::size_t>(i)] = std::atol(line.c_str() + strlen(names[i]));
            }
        }
    }
    return figures;
}

int Soak(long count) {
    const int instrumentPid = getppid();
    std::vector<long> first;
    for (long i = 1; i <= count; ++i) {
        HANDLE gio =
            CreateFileW(kGioDeviceName, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (gio == INVALID_HANDLE_VALUE) {
            std::printf("open %ld failed: %u\n", i, GetLastError());
            return 1;
        }
        CloseHandle(gio);
        if (i == std::min(count, 10000L)) {
            first = Figures(instrumentPid);
        }
    }
    std::vector<long> last = Figures(instrumentPid);
    std::printf("threads %ld %ld\nrss %ld %ld\nvmsize %ld %ld\n", first[0], last[0], first[1],
                last[1], first[2], last[2]);
    return 0;
}

int Threads(int threads, int requests) {
    std::vector<int> ok(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            HANDLE gio =
                CreateFileW(kGioDeviceName, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            for (int i = 0; i < requests; ++i) {
                DWORD word = 0;
                DWORD returned = 0;
                if (DeviceIoControl(gio, IOCTL_GIO_STATUS, nullptr, 0, &word, sizeof(word),
                                    &returned, nullptr) &&
                    returned == 4) {
                    ++ok[static_cast<std::size_t>(t)];
                }
                word = 0;
                if (GioQuery(IOCTL_GIO_STARTUP_STATUS, &word, sizeof(word), nullptr)) {
                    ++ok[static_cast<std::size_t>(t)];
                }
            }
            CloseHandle(gio);
        });
    }
    for (auto& t : running) {
        t.join();
    }
    int good = 0;
    for (int n : ok) {
        good += n;
    }
    std::printf("requests %d %d\n", good, 2 * threads * requests - good);
    return 0;
}

// A connection of the instrument's socket made with system calls alone (for a child process).
int ConnectTo(const sockaddr_un& addr) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the instrument has sent the refusal (requests.h) on the connection: its answer is
// there unasked, and nothing else could be.
bool RefusedNow(int fd, const std::vector<std::uint8_t>& refusal) {
    std::uint8_t got[64];
    const ssize_t n = recv(fd, got, sizeof(got), MSG_DONTWAIT);
    return n == static_cast<ssize_t>(refusal.size()) &&
           std::equal(refusal.begin(), refusal.end(), got);
}

// Holds count connections; once the instrument has decided on them (go is readable), writes
// how many it refused to report and waits until go ends. System calls only.
[[noreturn]] void HoldInChild(const sockaddr_un& addr, int count, int go, int report,
                              const std::vector<std::uint8_t>& refusal) {
    std::vector<int> held(static_cast<std::size_t>(count), -1);
    for (int& fd : held) {
        fd = ConnectTo(addr);
    }
    char byte = 0;
    if (write(report, &byte, 1) != 1 || read(go, &byte, 1) != 1) {
        _exit(1);
    }
    int refused = 0;
    for (int fd : held) {
        refused += fd >= 0 && RefusedNow(fd, refusal) ? 1 : 0;
    }
    if (write(report, &refused, sizeof(refused)) != sizeof(refused)) {
        _exit(1);
    }
    [[maybe_unused]] ssize_t end = read(go, &byte, 1);
    _exit(0);
}

// COM1 opened on a new connection: "served", "refused" when the instrument refused that
// connection, else "error N".
std::string OpenPort() {
    HANDLE port = CreateFileW(u"$device\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    const DWORD error = GetLastError();
    if (port != INVALID_HANDLE_VALUE) {
        CloseHandle(port);
        return "served";
    }
    return error == ERROR_TOO_MANY_OPEN_FILES ? "refused" : "error " + std::to_string(error);
}

int Stall(int processes, int count) {
    const char* root = std::getenv("INSTRUMENT_ROOT");
    sockaddr_un addr;
    host::UniqueFd dirFd;
    if (!instrument::SocketAddress(std::filesystem::path(root ? root : "") / ".instrument", addr,
                                   dirFd)) {
        return 1;
    }
    const std::vector<std::uint8_t> refusal =
        instrument::EncodeMessage({{"ok", false}, {"error", ERROR_TOO_MANY_OPEN_FILES}});
    const std::vector<std::uint8_t> request =
        instrument::EncodeMessage({{"op", "mount_find"}, {"pattern", "\\Nowhere\\*"}, {"tag", 9}});
    const int instrumentPid = getppid();
    const long threadsBefore = Figures(instrumentPid)[0];

    std::vector<host::UniqueFd> held;
    std::vector<pid_t> children;
    std::vector<int> goPipes;
    std::vector<int> reportPipes;
    for (int p = 0; p < processes; ++p) {
        int go[2];
        int report[2];
        if (pipe(go) != 0 || pipe(report) != 0) {
            return 1;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(go[1]);
            close(report[0]);
            // The earlier children's pipes: each child sees its own go end alone.
            for (std::size_t i = 0; i < goPipes.size(); ++i) {
                close(goPipes[i]);
                close(reportPipes[i]);
            }
            HoldInChild(addr, count, go[0], report[1], refusal);
        }
        close(go[0]);
        close(report[1]);
        children.push_back(child);
        goPipes.push_back(go[1]);
        reportPipes.push_back(report[0]);
    }
    char byte = 0;
    for (int fd : reportPipes) {
        [[maybe_unused]] ssize_t n = read(fd, &byte, 1); // the child's connections are made
    }
    if (processes == 0) {
        for (int i = 0; i < count; ++i) {
            held.emplace_back(ConnectTo(addr));
        }
    }
    // The port's connection comes after the stalled ones: once it is answered, the
    // instrument has decided on each of them.
    const std::string port = OpenPort();

    int refused = 0;
    for (const auto& fd : held) {
        refused += fd && RefusedNow(fd.Get(), refusal) ? 1 : 0;
    }
    for (std::size_t p = 0; p < children.size(); ++p) {
        int n = 0;
        if (write(goPipes[p], &byte, 1) != 1 || read(reportPipes[p], &n, sizeof(n)) != sizeof(n)) {
            return 1;
        }
        refused += n;
    }

    // Another process asks on a new connection.
    std::string other = "refused";
    int answer[2];
    if (pipe(answer) != 0) {
        return 1;
    }
    const pid_t asker = fork();
    if (asker == 0) {
        close(answer[0]);
        const int fd = ConnectTo(addr);
        char served = 0;
        std::uint8_t got[256];
        if (fd >= 0 && SendRaw(fd, request)) {
            const ssize_t n = recv(fd, got, sizeof(got), 0);
            served = n > 0 && !(n == static_cast<ssize_t>(refusal.size()) &&
                                std::equal(refusal.begin(), refusal.end(), got))
                         ? 1
                         : 0;
        }
        [[maybe_unused]] ssize_t w = write(answer[1], &served, 1);
        _exit(0);
    }
    close(answer[1]);
    char served = 0;
    if (read(answer[0], &served, 1) == 1 && served == 1) {
        other = "served";
    }
    close(answer[0]);
    waitpid(asker, nullptr, 0);

    HANDLE gio = CreateFileW(kGioDeviceName, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const bool gioServed = gio != INVALID_HANDLE_VALUE;
    CloseHandle(gio);
    const long threads = Figures(instrumentPid)[0] - threadsBefore;

    held.clear();
    for (std::size_t p = 0; p < children.size(); ++p) {
        close(goPipes[p]);
        close(reportPipes[p]);
        waitpid(children[p], nullptr, 0);
    }
    // The instrument sees the stalled connections end soon after: until its workers have seen
    // them close, they still count, and a new connection may be refused (and journalled).
    std::string after = OpenPort();
    int refusedAfter = 0;
    for (int i = 0; i < 100 && after != "served"; ++i) {
        refusedAfter += after == "refused" ? 1 : 0;
        Sleep(50);
        after = OpenPort();
    }
    std::printf("refused: %d\nport: %s\nother: %s\ngio: %s\nthreads: %ld\nport after: %s\n"
                "refused after: %d\n",
                refused, port.c_str(), other.c_str(), gioServed ? "ok" : "refused", threads,
                after.c_str(), refusedAfter);
    return 0;
}

int Wait(const std::u16string& path) {
    for (int i = 0; i < 600; ++i) {
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
            return 0;
        }
        Sleep(100);
    }
    return 1;
}

} // namespace

int WinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    std::u16string line = commandLine;
    std::size_t blank = line.find(u' ');
    std::u16string verb = line.substr(0, blank);
    std::u16string args = blank == std::u16string::npos ? u"" : line.substr(blank + 1);
    if (verb == u"garbage") {
        return Garbage();
    }
    if (verb == u"journal") {
        return JournalKind(Narrow(args));
    }
    if (verb == u"soak") {
        return Soak(std::atol(Narrow(args).c_str()));
    }
    if (verb == u"threads") {
        const std::string text = Narrow(args);
        int threads = 0;
        int requests = 0;
        if (std::sscanf(text.c_str(), "%d %d", &threads, &requests) != 2) {
            return 87;
        }
        return Threads(threads, requests);
    }
    if (verb == u"stall") {
        int processes = 0;
        int count = 0;
        if (std::sscanf(Narrow(args).c_str(), "%d %d", &processes, &count) != 2) {
            return 87;
        }
        return Stall(processes, count);
    }
    if (verb == u"wait") {
        return Wait(args);
    }
    std::printf("unknown verb\n");
    return 87;
}
