// The launcher's connection to a PC over one of the instrument's serial ports: the port handle,
// one thread that moves bytes between the port and two buffers, a receive ring of 10000 bytes
// and a transmit queue of up to 9999 messages in a 20000-byte area. Senders never wait for the
// port: Send only queues, the link's thread writes. Results are 0 for success and 1 for
// failure unless said otherwise.
#pragma once

#include "ce/types.h"
#include "channels/byte_stream.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// What the PC protocol needs of a link: whole messages out, received bytes in (the ByteStream
// side: Read and Available).
class PcPort : public ByteStream {
  public:
    // Queues one message; 0 when queued, 1 when not open or there is no room (nothing is
    // queued then).
    virtual int Send(const BYTE* data, WORD length) = 0;
    // Waits, at most waitMs, until what Send queued has been written; true when it has.
    virtual bool WaitUntilSent(DWORD waitMs) {
        (void)waitMs;
        return true;
    }
    // Whether nothing moves on the line until the link is reopened: its thread has ended on
    // its own (the PC's end hung up), or a reopen did not open it.
    virtual bool HungUp() const { return false; }
    // Closes and opens the link again on the same port with the same settings; true when open.
    virtual bool Reopen() { return false; }
};

class SerialLink : public LinkBase, public PcPort {
  public:
    static constexpr WORD kQueueSize = 10000;     // queue entries and ring bytes (one stays free)
    static constexpr WORD kDataWrap = 10000;      // where the data write offset goes back to 0
    static constexpr DWORD kDataAreaSize = 20000; // a message never wraps
    static constexpr DWORD kCloseWaitMs = 15000;

    // Defaults, then SetLineSettings(bitRate, 8, 0, 1, 0); if that succeeded and the port is 1
    // to 254, stores it and opens. The object exists even when the port did not open.
    SerialLink(BYTE port, DWORD bitRate);
    ~SerialLink() override;
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    virtual int Open();
    virtual void Close();
    // 1 to 254, else failure; clears the device name; does not reopen.
    virtual int SetPort(BYTE port);
    virtual bool IsOpen() const;
    // Validates (rate in the list, 7 or 8 data bits, parity 0 to 3, stop bits 1 to 3, flow 0
    // to 3) and applies; an open port that rejects them gets the old ones back.
    virtual int SetLineSettings(DWORD bitRate, BYTE dataBits, BYTE parity, BYTE stopBits,
                                BYTE hardwareFlow);
    virtual void GetLineSettings(DWORD& bitRate, BYTE& dataBits, BYTE& parity, BYTE& stopBits,
                                 BYTE& hardwareFlow) const;
    virtual int SetBitRate(DWORD bitRate);
    virtual DWORD GetBitRate() const;
    virtual WORD QueueSize() const;
    // Queues one message and tells its entry index.
    virtual int Enqueue(const BYTE* data, WORD length, WORD* index);
    int Send(const BYTE* data, WORD length) override;
    bool HungUp() const override;
    bool Reopen() override;
    // Drops every received byte.
    virtual void DiscardReceived();
    // Bytes waiting in the receive ring.
    virtual WORD BytesWaiting() const;
    // Free data bytes of the transmit area, or 0 when no queue entry is free.
    virtual WORD TransmitRoom() const;
    // Waits until every queued message is written, at most waitMs: true when they are, false
    // when the time ran out or the link's thread has ended (what is left is lost on Close).
    bool WaitUntilSent(DWORD waitMs) override;

    // The ByteStream side: received bytes.
    WORD Read(BYTE* destination, WORD n) override;
    int ReadCount(BYTE* destination, WORD& n) override;
    WORD Available() override;

    // The port's name for a port number: "$device\\COM<n>" on CE 5 and later, "COM<n>:"
    // before; false when it does not fit.
    static bool FormPortName(BYTE port, LPWSTR out, std::size_t capacity);

  private:
    friend struct SerialLinkTestView; // tests look at the transmit area and hold the thread
    struct State; // the port, the thread, the transmit area and the receive ring
    std::unique_ptr<State> state_;
};
