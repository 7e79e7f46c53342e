// Bytes that arrive in arbitrary pieces, turned into lines: the byte-stream interface, a
// 5000-byte ring buffer with a peek cursor, and the line reader of the PC link.
#pragma once

#include "ce/types.h"

#include <memory>

// Anything bytes can be read from or written to. Counts are 16-bit; a "short" result is 1 when
// fewer bytes were available than asked. The defaults support nothing.
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    virtual bool IsReady();
    virtual void Release();
    // ReadCount with n; the count read.
    virtual WORD Read(BYTE* destination, WORD n);
    virtual int ReadCount(BYTE* destination, WORD& n);
    // PeekCount with n; the count peeked.
    virtual WORD Peek(BYTE* destination, WORD n);
    virtual int PeekCount(BYTE* destination, WORD& n);
    // 1 when there is no room for all n bytes (then nothing is written), else 0.
    virtual int WriteAll(const BYTE* source, WORD n);
    virtual int WriteCount(const BYTE* source, WORD& n);
    virtual WORD PeekAvailable();
    virtual WORD Available();
    virtual WORD FreeSpace();
};

// A ring of 5000 bytes, one of which always stays free. The peek position lies between the read
// and the write position; reading consumes from the read position and resets the peek position
// to it, peeking only moves the peek position until Commit consumes what was peeked.
class ByteRing : public ByteStream {
  public:
    ByteRing();
    ~ByteRing() override;
    ByteRing(const ByteRing&) = delete;
    ByteRing& operator=(const ByteRing&) = delete;

    bool IsReady() override;
    void Release() override;
    WORD Read(BYTE* destination, WORD n) override;
    int ReadCount(BYTE* destination, WORD& n) override;
    WORD Peek(BYTE* destination, WORD n) override;
    int PeekCount(BYTE* destination, WORD& n) override;
    int WriteAll(const BYTE* source, WORD n) override;
    int WriteCount(const BYTE* source, WORD& n) override;
    WORD PeekAvailable() override;
    WORD Available() override;
    WORD FreeSpace() override;

    // Drops every stored byte.
    virtual void Clear();
    // Consumes what was peeked.
    virtual void Commit();
    // Consumes what was peeked except its last byte.
    virtual void CommitBeforeLast();
    // Makes the peeked bytes unpeeked again.
    virtual void Rollback();

  private:
    static constexpr WORD kSize = 5000;

    WORD Distance(WORD from, WORD to) const;
    WORD Next(WORD position) const;
    // Copies up to n bytes from *position on, moving it; the count copied.
    WORD CopyOut(BYTE* destination, WORD n, WORD limit, WORD& position);
    void CopyIn(const BYTE* source, WORD n);

    std::unique_ptr<BYTE[]> storage;
    BYTE ready = 0;
    WORD lastPosition = kSize - 1;
    WORD peekPosition = 0;
    WORD readPosition = 0;
    WORD writePosition = 0;
};

// The first base of the serial link: its notification hooks, unsupported here.
class LinkBase {
  public:
    virtual ~LinkBase() = default;
    // 1: not supported.
    virtual int SetNotification(HWND window, UINT message);
    virtual void ClearNotification();
};

// Takes the next whole line out of the ring: true when destination (length bytes) holds it,
// terminated. Carriage return, line feed and 0 end a line; empty lines are skipped; a line
// longer than length - 1 bytes is cut there and its rest begins the next line. Without a whole
// line nothing is consumed.
bool TakeLine(char* destination, WORD length, ByteRing& ring);

// TakeLine, moving bytes from the stream into the ring (at most 256 at a time, dropping the
// ring's oldest byte when it is full) until a line can be taken or the stream has nothing more.
bool ReadLine(char* destination, WORD length, ByteRing& ring, ByteStream& stream);

// Sets count bytes of buffer to value; returns buffer.
BYTE* FillBytes(BYTE* buffer, BYTE value, WORD count);
