#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "KoSimFrameDecoder.h"

// One accepted connection. The I/O thread alone reads and closes it; any
// thread may send. A send that has to wait for room gives up when the
// connection is being closed, so closing never waits behind a peer that has
// stopped reading.
class CKoSimSession
{
public:
    CKoSimSession(int nFd, uint32_t nId);
    ~CKoSimSession();

    CKoSimSession(const CKoSimSession&) = delete;
    CKoSimSession& operator=(const CKoSimSession&) = delete;

    // False when the close signal cannot be created.
    bool Init();
    uint32_t Id() const { return m_nId; }
    // I/O thread only.
    int Fd() const { return m_nFd; }
    CKoSimFrameDecoder& Decoder() { return m_decoder; }

    // Whole buffer or nothing usable: false when the connection is closed,
    // closing, or the peer takes nothing for c_nSendStallMs.
    bool Send(const uint8_t* pBytes, size_t nSize);
    bool Send(const std::vector<uint8_t>& byBytes) { return Send(byBytes.data(), byBytes.size()); }
    // The buffer in writes of nChunk bytes, one after the other.
    bool SendInChunks(const std::vector<uint8_t>& byBytes, size_t nChunk);

    // Any thread: makes waiting and later sends give up.
    void RequestClose();
    // I/O thread: closes the socket with a FIN or a reset.
    void Close(bool bRst);
    bool IsOpen() const;

    static constexpr int c_nSendStallMs = 10000;

private:
    bool _SendLocked(const uint8_t* pBytes, size_t nSize);

    mutable std::mutex m_sendMutex;
    int m_nFd;
    int m_nCloseFd = -1;  // eventfd, readable once closing was asked for
    uint32_t m_nId;
    CKoSimFrameDecoder m_decoder;
};
