/*
 * Wraps one nonblocking IPv4 loopback socket and a frame decoder for tests. Connect starts a
 * nonblocking connect and waits for it with poll. Every read goes through ReadSome, one bounded
 * poll and one recv. ReadFrame feeds its chunks to the decoder until a whole frame comes out,
 * while ReadExactly and ReadUntilEnd take raw bytes. Each read sets one deadline at its start, and
 * _Left hands the time remaining to each poll, so a read made of many chunks still ends within its
 * timeout. Close drops both the socket and the decoder's buffered bytes, so nothing from an old
 * connection reaches the next one.
 */
#pragma once

// A plain blocking-free TCP client for the simulator's own tests: every wait
// is a poll with a bound, so a missing answer fails the test instead of
// hanging it.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KoSimFrame.h"
#include "KoSimFrameDecoder.h"

// Frame also serves as the success value of ReadSome and ReadExactly, where it means bytes
// arrived.
enum class EKoRawRead
{
    Frame,
    Timeout,
    Closed,  // orderly end of stream
    Reset,   // connection reset
    Broken,  // the stream does not decode
};

class CKoRawClient
{
public:
    // Default wait in milliseconds for connects and reads, and for each stalled send.
    static constexpr int c_nWaitMs = 5000;

    CKoRawClient() = default;
    ~CKoRawClient() { Close(); }
    // Not copyable: a copy would close the same descriptor a second time.
    CKoRawClient(const CKoRawClient&) = delete;
    CKoRawClient& operator=(const CKoRawClient&) = delete;

    // 0 when connected, else the errno of the failure, ETIMEDOUT when the
    // connect did not complete within nTimeoutMs.
    int Connect(uint16_t nPort, int nTimeoutMs = c_nWaitMs)
    {
        // Closing first lets one object connect again, as the reconnect tests do.
        Close();
        m_nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_nFd < 0)
            return errno;
        const int nOne = 1;
        ::setsockopt(m_nFd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
        sockaddr_in sAddr{};
        sAddr.sin_family = AF_INET;
        sAddr.sin_port = htons(nPort);
        sAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On loopback a nonblocking connect may complete at once.
        if (::connect(m_nFd, reinterpret_cast<sockaddr*>(&sAddr), sizeof(sAddr)) == 0)
            return 0;
        if (errno != EINPROGRESS)
            return _Fail(errno);
        pollfd sPoll{m_nFd, POLLOUT, 0};
        // Writable means the connect finished, successfully or not; SO_ERROR tells which, and a
        // refusal is returned as ECONNREFUSED.
        const int nReady = ::poll(&sPoll, 1, nTimeoutMs);
        if (nReady == 0)
            return _Fail(ETIMEDOUT);
        int nError = 0;
        socklen_t nLen = sizeof(nError);
        ::getsockopt(m_nFd, SOL_SOCKET, SO_ERROR, &nError, &nLen);
        return nError == 0 ? 0 : _Fail(nError);
    }

    void Close()
    {
        if (m_nFd >= 0)
            ::close(m_nFd);
        m_nFd = -1;
        m_decoder.Reset();
    }

    bool SendBytes(const std::vector<uint8_t>& byBytes)
    {
        size_t nSent = 0;
        while (nSent < byBytes.size())
        {
            // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising
            // SIGPIPE.
            const ssize_t nDone = ::send(m_nFd, byBytes.data() + nSent, byBytes.size() - nSent, MSG_NOSIGNAL);
            if (nDone > 0)
            {
                nSent += static_cast<size_t>(nDone);
                continue;
            }
            // The send buffer is full or the call was interrupted: wait up to c_nWaitMs for room,
            // and give up if none comes.
            if (nDone < 0 && (errno == EAGAIN || errno == EINTR))
            {
                pollfd sPoll{m_nFd, POLLOUT, 0};
                if (::poll(&sPoll, 1, c_nWaitMs) <= 0)
                    return false;
                continue;
            }
            // Any other error ends the send with false, even after part of the bytes went out.
            return false;
        }
        return true;
    }

    bool SendFrame(const SKoSimFrame& sFrame)
    {
        std::vector<uint8_t> byBytes;
        // Encode refuses payloads over c_nMaxPayload, and then nothing is sent.
        return KoSimFrame::Encode(sFrame, byBytes) && SendBytes(byBytes);
    }

    bool Request(uint16_t nCmd, uint16_t nSubCmd, uint8_t nGroup, uint8_t nMotor, uint32_t nSeqID,
                 const std::vector<uint8_t>& byPayload = {}, uint16_t nOpera = EKoSimOperaRequest)
    {
        SKoSimFrame sFrame;
        sFrame.nCmd = nCmd;
        sFrame.nSubCmd = nSubCmd;
        sFrame.nOpera = nOpera;
        sFrame.nGroup = nGroup;
        sFrame.nMotor = nMotor;
        sFrame.nSeqID = nSeqID;
        sFrame.vecPayload = byPayload;
        return SendFrame(sFrame);
    }

    EKoRawRead ReadFrame(SKoSimFrame& sOut, int nTimeoutMs = c_nWaitMs)
    {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        for (;;)
        {
            // Buffered bytes are decoded first, so a frame that arrived with an earlier chunk
            // returns without another recv.
            const EKoSimDecodeResult eResult = m_decoder.Next(sOut);
            if (eResult == EKoSimDecodeResult::Frame)
                return EKoRawRead::Frame;
            // TooLong or any other decoder failure becomes Broken.
            if (eResult != EKoSimDecodeResult::NeedMore)
                return EKoRawRead::Broken;
            std::vector<uint8_t> byChunk;
            const EKoRawRead eRead = ReadSome(byChunk, _Left(tEnd));
            if (eRead != EKoRawRead::Frame)
                return eRead;
            m_decoder.Feed(byChunk.data(), byChunk.size());
        }
    }

    // Exactly nCount raw bytes, bypassing the decoder.
    EKoRawRead ReadExactly(size_t nCount, std::vector<uint8_t>& byOut, int nTimeoutMs = c_nWaitMs)
    {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        // Cleared first, so on failure byOut holds only the bytes read by this call.
        byOut.clear();
        while (byOut.size() < nCount)
        {
            std::vector<uint8_t> byChunk;
            // Asking for no more than the bytes still missing leaves later bytes in the socket for
            // the next read.
            const EKoRawRead eRead = ReadSome(byChunk, _Left(tEnd), nCount - byOut.size());
            if (eRead != EKoRawRead::Frame)
                return eRead;
            byOut.insert(byOut.end(), byChunk.begin(), byChunk.end());
        }
        return EKoRawRead::Frame;
    }

    // One recv of at most nMax bytes (Frame means "got bytes").
    EKoRawRead ReadSome(std::vector<uint8_t>& byOut, int nTimeoutMs, size_t nMax = 65536)
    {
        pollfd sPoll{m_nFd, POLLIN, 0};
        // An expired deadline gives a negative or zero time; it becomes 0, one check without
        // waiting, since a negative poll timeout would wait forever.
        const int nReady = ::poll(&sPoll, 1, nTimeoutMs < 0 ? 0 : nTimeoutMs);
        if (nReady == 0)
            return EKoRawRead::Timeout;
        // Sized to nMax for recv, then shrunk to the count received.
        byOut.resize(nMax);
        const ssize_t nGot = ::recv(m_nFd, byOut.data(), nMax, 0);
        if (nGot == 0)
            return EKoRawRead::Closed;
        if (nGot < 0)
            return errno == ECONNRESET ? EKoRawRead::Reset : (errno == EAGAIN ? EKoRawRead::Timeout : EKoRawRead::Broken);
        byOut.resize(static_cast<size_t>(nGot));
        return EKoRawRead::Frame;
    }

    // Reads and discards until the stream ends; Closed, Reset or Timeout.
    EKoRawRead ReadUntilEnd(int nTimeoutMs = c_nWaitMs)
    {
        // Whatever arrives is dropped; only the way the stream ends is returned.
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        for (;;)
        {
            std::vector<uint8_t> byChunk;
            const EKoRawRead eRead = ReadSome(byChunk, _Left(tEnd));
            if (eRead != EKoRawRead::Frame)
                return eRead;
        }
    }

    int Fd() const { return m_nFd; }

private:
    int _Fail(int nError)
    {
        Close();
        return nError;
    }
    // Clamps an expired deadline to 0 so the last poll does not wait.
    static int _Left(std::chrono::steady_clock::time_point tEnd)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now());
        return left.count() < 0 ? 0 : static_cast<int>(left.count());
    }

    // -1 means no socket; Close always leaves it so.
    int m_nFd = -1;
    CKoSimFrameDecoder m_decoder;
};
