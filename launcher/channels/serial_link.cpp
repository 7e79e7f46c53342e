// The serial link: one thread per open port moves received bytes into the receive ring and
// writes the transmit queue's messages, one write per turn, while senders only queue.
//
// The sender and the link's thread share the transmit queue without the lock: the sender fills
// an entry and its bytes, marks it queued and then publishes it by moving the queue write
// index (release); the thread reads entries only below that index (acquire) and gives each back
// by moving the queue read index (release). The receive ring works the same way the other way
// round. The lock orders the port calls of the thread and the senders.
#include "channels/serial_link.h"

#include "channels/serial_link_test_view.h"

#include "ce/comm.h"
#include "ce/kernel.h"
#include "ce/sync.h"
#include "util/owned_handle.h"
#include "util/system_utils.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

constexpr WORD kMaxQueued = SerialLink::kQueueSize - 1; // bytes and entries that may wait
constexpr std::size_t kNameLength = 33;
// A write that the driver finishes later counts as done.
constexpr DWORD kIoPending = 997;
// How often WaitUntilSent looks whether the queue is empty.
constexpr DWORD kSentPollMs = 5;

enum EntryState : BYTE { kFree = 0, kQueued = 1, kBeingWritten = 2, kWritten = 3, kDropped = 4 };

constexpr DWORD kBitRates[] = {75,    110,   134,    150,    300,    600,    1200,  1800,
                               2400,  4800,  7200,   9600,   14400,  19200,  28800, 38400,
                               56000, 57600, 115200, 128000, 230400, 460800, 921600};

WORD NextIndex(WORD index) {
    return static_cast<WORD>(index + 1 == SerialLink::kQueueSize ? 0 : index + 1);
}

// Holds the link's critical section for a scope.
class Locked {
  public:
    explicit Locked(CRITICAL_SECTION& section) : section_(section) {
        EnterCriticalSection(&section_);
    }
    ~Locked() { LeaveCriticalSection(&section_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    CRITICAL_SECTION& section_;
};

} // namespace

struct SerialLink::State {
    struct Entry {
        WORD offset = 0;
        WORD length = 0;
        std::atomic<BYTE> state{kFree};
        BYTE spare = 0;
    };

    State() {
        InitializeCriticalSection(&lock);
        std::memset(data.get(), 0, kDataAreaSize);
    }
    ~State() { DeleteCriticalSection(&lock); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // ---- Settings ----
    BYTE portNumber = 0;
    WCHAR deviceName[kNameLength] = {};
    DWORD bitRate = 19200;
    BYTE dataBits = 8;
    BYTE parity = NOPARITY;
    BYTE stopBits = 1;
    BYTE hardwareFlow = 0;
    BYTE xonXoffOutput = 0;
    BYTE xonXoffInput = 0;
    WORD largestWrite = 0;

    // ---- Run time ----
    util::OwnedFile portHandle;
    util::OwnedHandle thread;
    DWORD threadId = 0;
    std::atomic<bool> stop{false};
    // Set when a thread had to be terminated: it may still run on this state.
    bool threadAbandoned = false;
    // Keeps the thread from transmitting (a test's view holds it to let messages wait).
    std::atomic<bool> holdTransmit{false};
    // Lives as long as the state, so that a thread that was given up never finds it deleted.
    CRITICAL_SECTION lock;

    // ---- Transmit area ----
    std::atomic<WORD> dataRead{0}; // moved by the thread
    WORD dataWrite = 0;            // moved by the sender
    std::atomic<WORD> queueRead{0};
    std::atomic<WORD> queueWrite{0};
    std::atomic<WORD> bytesQueued{0}; // lengths of the queued and partly written messages
    DWORD lastWritten = 0;
    WORD currentWritten = 0;
    std::unique_ptr<Entry[]> entries{new Entry[kQueueSize]};
    std::unique_ptr<BYTE[]> data{new BYTE[kDataAreaSize]};

    // ---- Receive ring ----
    std::atomic<WORD> receiveRead{0};  // moved by the reader
    std::atomic<WORD> receiveWrite{0}; // moved by the thread
    std::unique_ptr<BYTE[]> received{new BYTE[kQueueSize]()};
    std::unique_ptr<BYTE[]> scratch{new BYTE[kQueueSize]}; // the thread's read buffer

    COMMTIMEOUTS savedTimeouts{};

    struct LineSettings {
        DWORD bitRate;
        BYTE dataBits;
        BYTE parity;
        BYTE stopBits;
        BYTE hardwareFlow;
    };
    void Store(const LineSettings& line) {
        bitRate = line.bitRate;
        dataBits = line.dataBits;
        parity = line.parity;
        stopBits = line.stopBits;
        hardwareFlow = line.hardwareFlow;
    }

    static DWORD ThreadMain(LPVOID parameter) {
        auto* state = static_cast<State*>(parameter);
        state->Run(state->portHandle.Get());
        return 0;
    }
    bool Configure();
    void Run(HANDLE device);
    void Receive(HANDLE device, DWORD waiting);
    void Transmit(HANDLE device);
    void WritePiece(HANDLE device, Entry& entry);
    // Gives the entry at the queue read index back: its bytes and its place.
    void Release(Entry& entry, BYTE state);
    void DropWaiting();
    WORD Waiting() const {
        const WORD read = receiveRead.load(std::memory_order_relaxed);
        const WORD write = receiveWrite.load(std::memory_order_acquire);
        return static_cast<WORD>(write >= read ? write - read : kQueueSize - read + write);
    }
    // Ends the thread's current wait so that it looks at the port and the queue again.
    void WakeThread() {
        Locked locked(lock);
        if (portHandle) {
            SetCommMask(portHandle.Get(), 0);
        }
    }
};

bool SerialLink::State::Configure() {
    DCB dcb;
    std::memset(&dcb, 0, sizeof(dcb));
    dcb.DCBlength = sizeof(DCB);
    const HANDLE h = portHandle.Get();
    if (!GetCommState(h, &dcb)) {
        return false;
    }
    dcb.BaudRate = bitRate;
    dcb.ByteSize = dataBits;
    dcb.Parity = parity;
    dcb.StopBits = stopBits == 2 ? TWOSTOPBITS : stopBits == 3 ? ONE5STOPBITS : ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.fParity = 1;
    dcb.fOutxCtsFlow = hardwareFlow & 1;
    dcb.fOutxDsrFlow = (hardwareFlow >> 1) & 1;
    dcb.fRtsControl = (hardwareFlow & 1) != 0 ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fDtrControl = (hardwareFlow & 2) != 0 ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
    dcb.fOutX = xonXoffOutput != 0 ? 1 : 0;
    dcb.fInX = xonXoffInput != 0 ? 1 : 0;
    dcb.fTXContinueOnXoff = 1;
    dcb.fDsrSensitivity = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fAbortOnError = 0;
    dcb.XonLim = 200;
    dcb.XoffLim = 500;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return SetCommState(h, &dcb) != 0;
}

// The thread works on its own copy of the port handle: Close resets the owner only once the
// thread has ended (or was given up).
void SerialLink::State::Run(HANDLE device) {
    while (!stop.load(std::memory_order_acquire)) {
        {
            Locked locked(lock);
            // Close sets stop and clears the mask under this lock. Had it done so since the
            // check above, the mask set below would undo its clearing and the wait would
            // never end.
            if (stop.load(std::memory_order_acquire)) {
                return;
            }
            DWORD errors = 0;
            COMSTAT status;
            std::memset(&status, 0, sizeof(status));
            if (!SetCommMask(device, EV_RXCHAR | EV_TXEMPTY) ||
                !ClearCommError(device, &errors, &status)) {
                return;
            }
            if (status.cbInQue > 0) {
                Receive(device, status.cbInQue);
            }
            if (status.cbOutQue == 0 && !holdTransmit.load(std::memory_order_acquire)) {
                Transmit(device);
            }
        }
        DWORD events = 0;
        if (!WaitCommEvent(device, &events, nullptr)) {
            const DWORD error = GetLastError();
            if (error != ERROR_SUCCESS && error != ERROR_INVALID_PARAMETER) {
                return;
            }
        }
    }
}

void SerialLink::State::Receive(HANDLE device, DWORD waiting) {
    const WORD write = receiveWrite.load(std::memory_order_relaxed);
    const WORD read = receiveRead.load(std::memory_order_acquire);
    const WORD room =
        static_cast<WORD>(read > write ? read - write - 1 : kQueueSize - 1 - write + read);
    const DWORD n = std::min<DWORD>(waiting, room);
    if (n == 0) {
        return; // the bytes stay in the driver until the ring has room
    }
    DWORD got = 0;
    if (!ReadFile(device, scratch.get(), n, &got, nullptr) && GetLastError() != ERROR_SUCCESS) {
        return;
    }
    if (got == 0) {
        return;
    }
    const DWORD first = std::min<DWORD>(got, kQueueSize - write);
    std::memcpy(received.get() + write, scratch.get(), first);
    std::memcpy(received.get(), scratch.get() + first, got - first);
    const DWORD next = write + got;
    receiveWrite.store(static_cast<WORD>(next >= kQueueSize ? next - kQueueSize : next),
                       std::memory_order_release);
}

void SerialLink::State::Release(Entry& entry, BYTE state) {
    entry.state.store(state, std::memory_order_relaxed);
    const DWORD read = DWORD{dataRead.load(std::memory_order_relaxed)} + entry.length;
    dataRead.store(static_cast<WORD>(read >= kDataWrap ? 0 : read), std::memory_order_relaxed);
    bytesQueued.fetch_sub(entry.length, std::memory_order_release);
    queueRead.store(NextIndex(queueRead.load(std::memory_order_relaxed)),
                    std::memory_order_release);
}

// Writes the next piece of the entry at the queue read index; a write that fails drops it.
void SerialLink::State::WritePiece(HANDLE device, Entry& entry) {
    WORD piece = static_cast<WORD>(entry.length - currentWritten);
    if (largestWrite != 0) {
        piece = std::min(piece, largestWrite);
    }
    lastWritten = 0;
    if (!WriteFile(device, data.get() + entry.offset + currentWritten, piece, &lastWritten,
                   nullptr) &&
        GetLastError() != kIoPending) {
        Release(entry, kDropped);
        return;
    }
    currentWritten = static_cast<WORD>(currentWritten + piece);
}

void SerialLink::State::Transmit(HANDLE device) {
    const WORD write = queueWrite.load(std::memory_order_acquire);
    WORD read = queueRead.load(std::memory_order_relaxed);
    if (read == write) {
        return;
    }
    Entry* entry = &entries[read];
    BYTE state = entry->state.load(std::memory_order_acquire);
    if (state == kBeingWritten) {
        if (currentWritten < entry->length) {
            WritePiece(device, *entry);
            return;
        }
        Release(*entry, kWritten);
        read = NextIndex(read);
        if (read == write) {
            return;
        }
        entry = &entries[read];
        state = entry->state.load(std::memory_order_acquire);
    }
    if (state == kQueued) {
        entry->state.store(kBeingWritten, std::memory_order_relaxed);
        currentWritten = 0;
        WritePiece(device, *entry);
    }
}

// Every queued or partly written message is dropped and its bytes released (no thread runs).
void SerialLink::State::DropWaiting() {
    const WORD write = queueWrite.load(std::memory_order_acquire);
    while (queueRead.load(std::memory_order_relaxed) != write) {
        Release(entries[queueRead.load(std::memory_order_relaxed)], kDropped);
    }
    currentWritten = 0;
}

SerialLink::SerialLink(BYTE port, DWORD bitRate) : state_(std::make_unique<State>()) {
    if (SetLineSettings(bitRate, 8, NOPARITY, 1, 0) == 0 && port >= 1 && port <= 254) {
        state_->portNumber = port;
        state_->deviceName[0] = 0;
        Open();
    }
}

SerialLink::~SerialLink() {
    Close();
    if (state_->threadAbandoned) {
        // A terminated thread runs on until its port calls fail; it keeps its state.
        [[maybe_unused]] State* kept = state_.release();
    }
}

bool SerialLink::FormPortName(BYTE port, LPWSTR out, std::size_t capacity) {
    WCHAR digits[4] = {};
    int at = 0;
    if (port >= 100) {
        digits[at++] = static_cast<WCHAR>(u'0' + port / 100);
    }
    if (port >= 10) {
        digits[at++] = static_cast<WCHAR>(u'0' + port / 10 % 10);
    }
    digits[at] = static_cast<WCHAR>(u'0' + port % 10);
    if (IsCeVersionAtLeast(5)) {
        return JoinText(out, capacity, u"$device\\COM", digits);
    }
    return JoinText(out, capacity, u"COM", digits, u":");
}

int SerialLink::Open() {
    State& s = *state_;
    if (s.portNumber == 0 && s.deviceName[0] == 0) {
        return 1;
    }
    if (IsOpen()) {
        return 0;
    }
    WCHAR name[kNameLength];
    if (s.deviceName[0] != 0) {
        JoinText(name, kNameLength, s.deviceName);
    } else if (!FormPortName(s.portNumber, name, kNameLength)) {
        return 1;
    }
    HANDLE port =
        CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE || port == nullptr) {
        return 1;
    }
    s.portHandle.Reset(port);
    if (!s.Configure()) {
        s.portHandle.Reset();
        return 1;
    }
    GetCommTimeouts(port, &s.savedTimeouts);
    COMMTIMEOUTS none{0, 0, 0, 0, 0};
    SetCommTimeouts(port, &none);
    PurgeComm(port, PURGE_TXCLEAR | PURGE_RXCLEAR);
    s.thread.Reset(CreateThread(nullptr, 0, &State::ThreadMain, &s, CREATE_SUSPENDED, &s.threadId));
    if (!s.thread) {
        SetCommTimeouts(port, &s.savedTimeouts);
        s.portHandle.Reset();
        return 1;
    }
    s.stop.store(false, std::memory_order_release);
    ResumeThread(s.thread.Get());
    return 0;
}

void SerialLink::Close() {
    State& s = *state_;
    if (!IsOpen()) {
        return;
    }
    const HANDLE port = s.portHandle.Get();
    // The abort first, outside the lock: it ends a write under way that holds it.
    PurgeComm(port, PURGE_TXABORT);
    {
        Locked locked(s.lock);
        PurgeComm(port, PURGE_TXCLEAR | PURGE_RXCLEAR);
        s.stop.store(true, std::memory_order_release);
        SetCommMask(port, 0);
    }
    if (WaitForSingleObject(s.thread.Get(), kCloseWaitMs) != WAIT_OBJECT_0) {
        TerminateThread(s.thread.Get(), 1);
        s.threadAbandoned = true;
    }
    s.thread.Reset();
    s.threadId = 0;
    SetCommTimeouts(port, &s.savedTimeouts);
    s.portHandle.Reset();
    s.DropWaiting();
}

int SerialLink::SetPort(BYTE port) {
    if (port < 1 || port > 254) {
        return 1;
    }
    state_->portNumber = port;
    state_->deviceName[0] = 0;
    return 0;
}

bool SerialLink::IsOpen() const {
    return state_->portHandle.IsValid();
}

bool SerialLink::HungUp() const {
    const State& s = *state_;
    return !IsOpen() || !s.thread || WaitForSingleObject(s.thread.Get(), 0) == WAIT_OBJECT_0;
}

bool SerialLink::Reopen() {
    Close();
    return Open() == 0;
}

int SerialLink::SetLineSettings(DWORD bitRate, BYTE dataBits, BYTE parity, BYTE stopBits,
                                BYTE hardwareFlow) {
    if (std::find(std::begin(kBitRates), std::end(kBitRates), bitRate) == std::end(kBitRates) ||
        (dataBits != 7 && dataBits != 8) || stopBits < 1 || stopBits > 3 || parity > 3 ||
        hardwareFlow > 3) {
        return 1;
    }
    State& s = *state_;
    const State::LineSettings old{s.bitRate, s.dataBits, s.parity, s.stopBits, s.hardwareFlow};
    s.Store({bitRate, dataBits, parity, stopBits, hardwareFlow});
    if (!IsOpen() || s.Configure()) {
        return 0;
    }
    s.Store(old);
    s.Configure();
    return 1;
}

void SerialLink::GetLineSettings(DWORD& bitRate, BYTE& dataBits, BYTE& parity, BYTE& stopBits,
                                 BYTE& hardwareFlow) const {
    bitRate = state_->bitRate;
    dataBits = state_->dataBits;
    parity = state_->parity;
    stopBits = state_->stopBits;
    hardwareFlow = state_->hardwareFlow;
}

int SerialLink::SetBitRate(DWORD bitRate) {
    const State& s = *state_;
    return SetLineSettings(bitRate, s.dataBits, s.parity, s.stopBits, s.hardwareFlow);
}

DWORD SerialLink::GetBitRate() const {
    return state_->bitRate;
}

WORD SerialLink::QueueSize() const {
    return kQueueSize;
}

int SerialLink::Enqueue(const BYTE* data, WORD length, WORD* index) {
    State& s = *state_;
    if (!IsOpen() || (data == nullptr && length != 0)) {
        return 1;
    }
    const WORD write = s.queueWrite.load(std::memory_order_relaxed);
    const WORD next = NextIndex(write);
    if (next == s.queueRead.load(std::memory_order_acquire) ||
        kMaxQueued - s.bytesQueued.load(std::memory_order_acquire) < length) {
        return 1;
    }
    State::Entry& entry = s.entries[write];
    entry.offset = s.dataWrite;
    entry.length = length;
    if (length != 0) {
        std::memcpy(s.data.get() + s.dataWrite, data, length);
    }
    // A message never wraps: the offset goes back to 0 only once it has been stored.
    const DWORD end = DWORD{s.dataWrite} + length;
    s.dataWrite = static_cast<WORD>(end >= kDataWrap ? 0 : end);
    s.bytesQueued.fetch_add(length, std::memory_order_relaxed);
    entry.state.store(kQueued, std::memory_order_release);
    if (index != nullptr) {
        *index = write;
    }
    s.queueWrite.store(next, std::memory_order_release);
    s.entries[next].state.store(kFree, std::memory_order_relaxed);
    s.WakeThread();
    return 0;
}

int SerialLink::Send(const BYTE* data, WORD length) {
    return Enqueue(data, length, nullptr);
}

void SerialLink::DiscardReceived() {
    state_->receiveRead.store(state_->receiveWrite.load(std::memory_order_acquire),
                              std::memory_order_release);
}

WORD SerialLink::BytesWaiting() const {
    return state_->Waiting();
}

WORD SerialLink::TransmitRoom() const {
    const State& s = *state_;
    if (NextIndex(s.queueWrite.load(std::memory_order_relaxed)) ==
        s.queueRead.load(std::memory_order_acquire)) {
        return 0;
    }
    return static_cast<WORD>(kMaxQueued - s.bytesQueued.load(std::memory_order_acquire));
}

bool SerialLink::WaitUntilSent(DWORD waitMs) {
    State& s = *state_;
    if (!IsOpen()) {
        return false;
    }
    const DWORD started = GetTickCount();
    while (s.bytesQueued.load(std::memory_order_acquire) != 0) {
        // The thread writes and then marks: nothing more is written once it has ended.
        if (WaitForSingleObject(s.thread.Get(), 0) == WAIT_OBJECT_0 ||
            GetTickCount() - started >= waitMs) {
            return false;
        }
        Sleep(kSentPollMs);
    }
    return true;
}

WORD SerialLink::Read(BYTE* destination, WORD n) {
    ReadCount(destination, n);
    return n;
}

int SerialLink::ReadCount(BYTE* destination, WORD& n) {
    State& s = *state_;
    const WORD asked = n;
    const WORD take = destination == nullptr ? 0 : std::min(asked, s.Waiting());
    const WORD read = s.receiveRead.load(std::memory_order_relaxed);
    const WORD first = std::min<WORD>(take, static_cast<WORD>(kQueueSize - read));
    if (take != 0) {
        std::memcpy(destination, s.received.get() + read, first);
        std::memcpy(destination + first, s.received.get(), take - first);
    }
    const DWORD next = DWORD{read} + take;
    s.receiveRead.store(static_cast<WORD>(next >= kQueueSize ? next - kQueueSize : next),
                        std::memory_order_release);
    // The thread runs again and moves what did not fit into the ring before.
    s.WakeThread();
    n = take;
    return take < asked ? 1 : 0;
}

WORD SerialLink::Available() {
    return BytesWaiting();
}

SerialLinkTestView::Offsets SerialLinkTestView::TransmitOffsets(const SerialLink& link) {
    const SerialLink::State& s = *link.state_;
    return {s.dataRead.load(std::memory_order_acquire), s.dataWrite,
            s.queueRead.load(std::memory_order_acquire),
            s.queueWrite.load(std::memory_order_relaxed)};
}

SerialLinkTestView::Entry SerialLinkTestView::QueueEntry(const SerialLink& link, WORD index) {
    const SerialLink::State::Entry& e = link.state_->entries[index % SerialLink::kQueueSize];
    return {e.offset, e.length, e.state.load(std::memory_order_acquire)};
}

void SerialLinkTestView::HoldTransmit(SerialLink& link, bool hold) {
    link.state_->holdTransmit.store(hold, std::memory_order_release);
    link.state_->WakeThread();
}

bool SerialLinkTestView::ThreadAbandoned(const SerialLink& link) {
    return link.state_->threadAbandoned;
}

bool SerialLinkTestView::ThreadEnded(const SerialLink& link, DWORD waitMs) {
    const SerialLink::State& s = *link.state_;
    return s.thread && WaitForSingleObject(s.thread.Get(), waitMs) == WAIT_OBJECT_0;
}
