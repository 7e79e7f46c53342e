// A program of the instrument for the serial link's tests: it drives a SerialLink on COM1 while
// the test plays the PC at the other end of the line. One line of output a step. Verbs:
//   names     links that never open, sending while closed, the port's name (journalled)
//   queue     9999 waiting messages, the largest message, the wrap of the transmit area
//   receive   10000 bytes arriving while nobody reads
//   close     Close while the thread waits, then open again; waiting until the queue is sent
//   hangup    the PC closes its end: the thread ends, the queue fills, Close
//   reopen    the PC closes its end and opens it again: Reopen while the line is hung up
//             until the PC's "g" arrives on it, then answer
//   bench N   for the benchmark: per line of stdin, "s" sends one message, "p" writes it to
//             stdout; then N progress messages, pacing on the transmit room
// The verbs that talk to the PC first wait for its "g". Every wait is bounded and its outcome
// is part of the output, so that a wait that runs out shows as a wrong step, not as time.
#include "ce/comm.h"
#include "ce/kernel.h"
#include "ce/winmain.h"
#include "channels/serial_link.h"
#include "channels/serial_link_test_view.h"
#include "probe_text.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using View = SerialLinkTestView;

using probe_text::Say;

const BYTE* Bytes(const std::string& s) {
    return reinterpret_cast<const BYTE*>(s.data());
}

int Send(SerialLink& link, const std::string& s) {
    return link.Send(Bytes(s), static_cast<WORD>(s.size()));
}

// Until the PC, its end of the line open, has said "g".
bool WaitForPc() {
    HANDLE port = CreateFileW(u"$device\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        return false;
    }
    COMMTIMEOUTS t{0, 0, 20000, 0, 0};
    SetCommTimeouts(port, &t);
    char go = 0;
    DWORD got = 0;
    ReadFile(port, &go, 1, &got, nullptr);
    CloseHandle(port);
    return got == 1 && go == 'g';
}

// Until done() holds, looking every millisecond (the link signals neither its queue nor its
// ring); false when it still does not after ms.
template <class Done> bool WaitUntil(Done done, DWORD ms) {
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start >= ms) {
            return false;
        }
        Sleep(1);
    }
    return true;
}

// Until every queued message has been written; false after 20 s.
bool WaitDrained(const SerialLink& link) {
    return WaitUntil(
        [&link] {
            View::Offsets o = View::TransmitOffsets(link);
            return o.queueRead == o.queueWrite && link.TransmitRoom() == 9999;
        },
        20000);
}

int Names() {
    for (BYTE port : {BYTE{0}, BYTE{255}}) {
        SerialLink link(port, 115200);
        Say("port%u open=%d reopen=%d", port, link.IsOpen(), link.Open());
    }
    SerialLink link(0, 115200);
    Say("setport0 %d setport255 %d", link.SetPort(0), link.SetPort(255));
    BYTE one = 'x';
    View::Offsets o = View::TransmitOffsets(link);
    Say("closed-send %d room=%u write=%u data=%u", link.Send(&one, 1), link.TransmitRoom(),
        o.queueWrite, o.dataWrite);
    SerialLink odd(1, 12345);
    Say("rate12345 open=%d", odd.IsOpen());
    SerialLink com1(1, 115200);
    Say("port1 open=%d", com1.IsOpen());
    WCHAR name[40];
    SerialLink::FormPortName(1, name, 40);
    std::string narrow;
    for (const WCHAR* c = name; *c != 0; ++c) {
        narrow += static_cast<char>(*c);
    }
    Say("name %s", narrow.c_str());
    return 0;
}

int Queue() {
    if (!WaitForPc()) {
        return 2;
    }
    SerialLink link(1, 115200);
    // 9999 one-byte messages wait; the next one is refused until one has been written.
    View::HoldTransmit(link, true);
    int accepted = 0;
    for (int i = 0; i < 9999; ++i) {
        BYTE b = static_cast<BYTE>('A' + i % 26);
        accepted += link.Send(&b, 1) == 0 ? 1 : 0;
    }
    BYTE bang = '!';
    Say("waiting accepted=%d next=%d room=%u", accepted, link.Send(&bang, 1), link.TransmitRoom());
    View::HoldTransmit(link, false);
    Say("after-one %d", WaitUntil([&] { return link.Send(&bang, 1) == 0; }, 10000));
    Say("drained-one %d", WaitDrained(link));

    // The largest message when nothing waits, and not one byte more.
    std::string big(9999, '0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>('0' + i % 10);
    }
    View::HoldTransmit(link, true);
    std::string tooBig(10000, '#');
    int bigger = Send(link, tooBig);
    int largest = Send(link, big);
    Say("largest bigger=%d largest=%d one-more=%d", bigger, largest, link.Send(&bang, 1));
    View::HoldTransmit(link, false);
    Say("drained-largest %d", WaitDrained(link));

    // The wrap: fill up to 10 bytes before the wrap point, then 50 bytes and 20 more.
    Send(link, "|");
    char piece[16];
    for (int i = 0; i < 999; ++i) {
        std::snprintf(piece, sizeof(piece), "w%08d\r", i);
        Send(link, piece);
    }
    Say("drained-fill %d", WaitDrained(link));
    Say("before-wrap write=%u", View::TransmitOffsets(link).dataWrite);
    View::HoldTransmit(link, true);
    WORD first = 0;
    WORD second = 0;
    std::string fifty(50, 'X');
    std::string twenty(20, 'Y');
    int r1 = link.Enqueue(Bytes(fifty), 50, &first);
    WORD writeAfter = View::TransmitOffsets(link).dataWrite;
    int r2 = link.Enqueue(Bytes(twenty), 20, &second);
    View::Entry e1 = View::QueueEntry(link, first);
    View::Entry e2 = View::QueueEntry(link, second);
    Say("wrap %d %d first=%u+%u write-after=%u second=%u+%u", r1, r2, e1.offset, e1.length,
        writeAfter, e2.offset, e2.length);
    View::HoldTransmit(link, false);
    Say("drained-wrap %d", WaitDrained(link));
    Say("states first=%u second=%u", View::QueueEntry(link, first).state,
        View::QueueEntry(link, second).state);
    return 0;
}

int Receive() {
    if (!WaitForPc()) {
        return 2;
    }
    SerialLink link(1, 115200);
    Send(link, "ready");
    WaitUntil([&link] { return link.Available() >= 9999; }, 20000);
    Sleep(300); // more would come now if the ring took it
    Say("stored waiting=%u", link.BytesWaiting());
    std::vector<BYTE> got(10000);
    WORD n = link.Read(got.data(), 10000);
    WaitUntil([&link] { return link.Available() >= 1; }, 20000);
    Sleep(100);
    WORD rest = link.Available();
    WORD m = link.Read(got.data() + n, 10000 - n);
    bool same = true;
    for (int k = 0; k < 10000; ++k) {
        same = same && got[k] == static_cast<BYTE>('a' + k % 26);
    }
    Say("read first=%u rest=%u second=%u same=%d", n, rest, m, same);
    return 0;
}

int CloseWhileWaiting() {
    if (!WaitForPc()) {
        return 2;
    }
    SerialLink link(1, 115200);
    Sleep(300);
    DWORD start = GetTickCount();
    link.Close();
    Say("close ms=%u open=%d abandoned=%d", GetTickCount() - start, link.IsOpen(),
        View::ThreadAbandoned(link));
    Say("send-closed %d", Send(link, "lost\r"));
    Say("reopen %d", link.Open());
    Say("send %d", Send(link, "again\r"));
    Say("drained %d", WaitDrained(link));
    // What waits in the queue reaches the PC before a close that waits for it; a wait that
    // cannot see it written says so when its time is up.
    View::HoldTransmit(link, true);
    Send(link, "last\r");
    Say("sent-while-held %d", link.WaitUntilSent(100));
    View::HoldTransmit(link, false);
    Say("sent %d", link.WaitUntilSent(10000));
    // A close right after the thread's last transmit, while it goes round its loop again.
    start = GetTickCount();
    link.Close();
    Say("close-busy ms=%u abandoned=%d", GetTickCount() - start, View::ThreadAbandoned(link));
    return 0;
}

int HangUp() {
    if (!WaitForPc()) {
        return 2;
    }
    SerialLink link(1, 115200);
    const std::string message = "hello\r";
    WORD hello = 0;
    link.Enqueue(Bytes(message), static_cast<WORD>(message.size()), &hello);
    // The PC reads it and closes its end: the thread's next port call fails and it ends.
    const bool ended = View::ThreadEnded(link, 20000);
    Say("thread-ended %d open=%d", ended, link.IsOpen());
    if (!ended) {
        return 1; // the thread still runs: what follows would not show a hang-up
    }
    // Marked written (3) when the thread went round once more before the hang-up, else still
    // being written (2).
    Say("hello state=%u", View::QueueEntry(link, hello).state);
    BYTE b = 'z';
    int accepted = 0;
    while (accepted < 20000 && link.Send(&b, 1) == 0) {
        ++accepted;
    }
    Say("queued %d room=%u", accepted, link.TransmitRoom());
    // Nothing more is written once the thread has ended: the wait says so at once.
    const DWORD start = GetTickCount();
    const bool sent = link.WaitUntilSent(10000);
    Say("sent-after-hang-up %d fast=%d", sent, GetTickCount() - start < 5000);
    link.Close();
    Say("closed open=%d", link.IsOpen());
    return 0;
}

// The PC hangs up and comes back: the link, reopened on the same port with the same settings
// until its thread stays, carries messages again.
int ReopenAfterHangUp() {
    if (!WaitForPc()) {
        return 2;
    }
    SerialLink link(1, 115200);
    Send(link, "hello\r");
    const bool ended = View::ThreadEnded(link, 20000);
    Say("hung-up %d %d", ended, link.HungUp());
    if (!ended) {
        return 1;
    }
    // As the dialog's poll does: reopen whenever the line is hung up, until the PC, back, says
    // so on the reopened link.
    int reopens = 0;
    BYTE go = 0;
    for (int i = 0; i < 200 && go != 'g'; ++i) {
        if (link.HungUp()) {
            reopens += link.Reopen() ? 1 : 0;
        }
        if (link.Read(&go, 1) == 0) {
            Sleep(100);
        }
    }
    Say("pc-back %d reopened=%d", go == 'g', reopens > 0);
    DWORD rate = 0;
    BYTE bits = 0, parity = 0, stop = 0, flow = 0;
    link.GetLineSettings(rate, bits, parity, stop, flow);
    Say("settings %lu %u %u %u %u", static_cast<unsigned long>(rate), bits, parity, stop, flow);
    Send(link, "again\r");
    Sleep(1000); // the PC reads it before the link closes
    link.Close();
    return 0;
}

// Benchmark helper: messages on request, then a stream of progress messages.
int Bench(int count) {
    if (!WaitForPc()) {
        return 2;
    }
    SerialLink link(1, 115200);
    Say("bench ready");
    char line[64];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        if (line[0] == 's') {
            Send(link, "resp_ping\r");
        } else if (line[0] == 'p') {
            std::fputs("resp_ping\r", stdout);
            std::fflush(stdout);
        } else if (line[0] == 'g') {
            int refused = 0;
            char message[32];
            for (int i = 0; i < count; ++i) {
                int n = std::snprintf(message, sizeof(message), "resp_prog_%d\r", i);
                while (link.TransmitRoom() < n) {
                    Sleep(0);
                }
                refused += link.Send(reinterpret_cast<BYTE*>(message), static_cast<WORD>(n));
            }
            Say("refused=%d drained=%d", refused, WaitDrained(link));
        } else {
            break;
        }
    }
    return 0;
}

} // namespace

int WinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    std::u16string line = commandLine;
    std::size_t blank = line.find(u' ');
    std::u16string verb = line.substr(0, blank);
    if (verb == u"names") {
        return Names();
    }
    if (verb == u"queue") {
        return Queue();
    }
    if (verb == u"receive") {
        return Receive();
    }
    if (verb == u"close") {
        return CloseWhileWaiting();
    }
    if (verb == u"hangup") {
        return HangUp();
    }
    if (verb == u"reopen") {
        return ReopenAfterHangUp();
    }
    if (verb == u"bench") {
        int count = 0;
        for (std::size_t i = blank + 1; blank != std::u16string::npos && i < line.size(); ++i) {
            count = count * 10 + (line[i] - u'0');
        }
        return Bench(count);
    }
    Say("unknown verb");
    return 87;
}
