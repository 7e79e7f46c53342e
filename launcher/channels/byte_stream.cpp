#include "channels/byte_stream.h"

#include <algorithm>
#include <new>

// ---- ByteStream: the defaults ----

bool ByteStream::IsReady() {
    return false;
}

void ByteStream::Release() {}

WORD ByteStream::Read(BYTE*, WORD) {
    return 0;
}

int ByteStream::ReadCount(BYTE*, WORD&) {
    return 0;
}

WORD ByteStream::Peek(BYTE*, WORD) {
    return 0;
}

int ByteStream::PeekCount(BYTE*, WORD&) {
    return 0;
}

int ByteStream::WriteAll(const BYTE*, WORD) {
    return 0;
}

int ByteStream::WriteCount(const BYTE*, WORD&) {
    return 0;
}

WORD ByteStream::PeekAvailable() {
    return 0;
}

WORD ByteStream::Available() {
    return 0;
}

WORD ByteStream::FreeSpace() {
    return 0;
}

// ---- ByteRing ----

ByteRing::ByteRing() : storage(new (std::nothrow) BYTE[kSize]()) {
    ready = storage != nullptr ? 1 : 0;
}

ByteRing::~ByteRing() = default;

bool ByteRing::IsReady() {
    return ready != 0;
}

void ByteRing::Release() {
    storage.reset();
    ready = 0;
    peekPosition = readPosition = writePosition = 0;
}

WORD ByteRing::Distance(WORD from, WORD to) const {
    return static_cast<WORD>((to + kSize - from) % kSize);
}

WORD ByteRing::Next(WORD position) const {
    return position == lastPosition ? 0 : static_cast<WORD>(position + 1);
}

WORD ByteRing::CopyOut(BYTE* destination, WORD n, WORD limit, WORD& position) {
    const WORD take = std::min(n, limit);
    for (WORD i = 0; i < take; ++i) {
        destination[i] = storage[position];
        position = Next(position);
    }
    return take;
}

void ByteRing::CopyIn(const BYTE* source, WORD n) {
    for (WORD i = 0; i < n; ++i) {
        storage[writePosition] = source[i];
        writePosition = Next(writePosition);
    }
}

WORD ByteRing::Read(BYTE* destination, WORD n) {
    ReadCount(destination, n);
    return n;
}

int ByteRing::ReadCount(BYTE* destination, WORD& n) {
    const WORD asked = n;
    n = ready != 0 ? CopyOut(destination, asked, Available(), readPosition) : 0;
    peekPosition = readPosition;
    return n < asked ? 1 : 0;
}

WORD ByteRing::Peek(BYTE* destination, WORD n) {
    PeekCount(destination, n);
    return n;
}

int ByteRing::PeekCount(BYTE* destination, WORD& n) {
    const WORD asked = n;
    n = ready != 0 ? CopyOut(destination, asked, PeekAvailable(), peekPosition) : 0;
    return n < asked ? 1 : 0;
}

int ByteRing::WriteAll(const BYTE* source, WORD n) {
    if (ready == 0 || FreeSpace() < n) {
        return 1;
    }
    CopyIn(source, n);
    return 0;
}

int ByteRing::WriteCount(const BYTE* source, WORD& n) {
    const WORD asked = n;
    n = ready != 0 ? std::min(asked, FreeSpace()) : 0;
    if (n > 0) {
        CopyIn(source, n);
    }
    return n < asked ? 1 : 0;
}

WORD ByteRing::PeekAvailable() {
    return Distance(peekPosition, writePosition);
}

WORD ByteRing::Available() {
    return Distance(readPosition, writePosition);
}

WORD ByteRing::FreeSpace() {
    return ready != 0 ? static_cast<WORD>(kSize - 1 - Available()) : 0;
}

void ByteRing::Clear() {
    readPosition = peekPosition = writePosition;
}

void ByteRing::Commit() {
    readPosition = peekPosition;
}

void ByteRing::CommitBeforeLast() {
    if (peekPosition != readPosition) {
        readPosition = peekPosition == 0 ? lastPosition : static_cast<WORD>(peekPosition - 1);
    }
}

void ByteRing::Rollback() {
    peekPosition = readPosition;
}

// ---- LinkBase ----

int LinkBase::SetNotification(HWND, UINT) {
    return 1;
}

void LinkBase::ClearNotification() {}

// ---- Lines ----

bool TakeLine(char* destination, WORD length, ByteRing& ring) {
    ring.Rollback();
    // Without a single place there is nowhere to put even the terminator.
    if (length == 0 || ring.PeekAvailable() == 0) {
        return false;
    }
    WORD place = 0;
    while (ring.PeekAvailable() > 0) {
        BYTE byte = 0;
        ring.Peek(&byte, 1);
        destination[place] = static_cast<char>(byte);
        if (byte == 0) {
            ring.Commit();
            return true;
        }
        if (byte == '\r' || byte == '\n') {
            destination[place] = 0;
            ring.Commit();
            if (place != 0) {
                return true;
            }
            continue; // an empty line: the next one starts in the first place again
        }
        if (place == length - 1) {
            // The line is cut here; the byte that did not fit begins the next line.
            ring.CommitBeforeLast();
            destination[place] = 0;
            return true;
        }
        ++place;
    }
    return false;
}

bool ReadLine(char* destination, WORD length, ByteRing& ring, ByteStream& stream) {
    constexpr WORD kChunk = 256;
    for (;;) {
        if (TakeLine(destination, length, ring)) {
            return true;
        }
        if (stream.Available() == 0 || !ring.IsReady()) {
            return false;
        }
        WORD room = ring.FreeSpace();
        if (room == 0) {
            BYTE oldest = 0;
            ring.Read(&oldest, 1);
            room = 1;
        }
        BYTE buffer[kChunk];
        const WORD got = stream.Read(buffer, std::min(room, kChunk));
        if (got == 0) {
            return false;
        }
        ring.WriteAll(buffer, got);
    }
}

BYTE* FillBytes(BYTE* buffer, BYTE value, WORD count) {
    std::fill(buffer, buffer + count, value);
    return buffer;
}
