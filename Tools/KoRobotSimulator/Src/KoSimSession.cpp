/*
 * Wraps one accepted socket together with an eventfd that signals closing. Init must succeed
 * before the eventfd can cut a waiting send short. Senders on any thread are serialised by
 * m_sendMutex; _SendLocked writes without blocking and, when the socket is full, polls both the
 * socket and the eventfd for up to c_nSendStallMs. RequestClose only makes the eventfd readable,
 * so it never needs the lock; Close then ends the socket with an orderly FIN or a reset.
 */
#include "KoSimSession.h"

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

CKoSimSession::CKoSimSession(int nFd, uint32_t nId)
    : m_nFd(nFd), m_nId(nId)
{
}

CKoSimSession::~CKoSimSession()
{
    if (m_nFd >= 0)
        ::close(m_nFd);
    if (m_nCloseFd >= 0)
        ::close(m_nCloseFd);
}

bool CKoSimSession::Init()
{
    // Non-blocking, so the write in RequestClose can never block the thread that asks for the
    // close.
    m_nCloseFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_nCloseFd >= 0;
}

void CKoSimSession::RequestClose()
{
    // An eventfd accepts only 8-byte writes; repeated requests just add to its counter.
    const uint64_t nOne = 1;
    // Never read back: the descriptor stays readable from now on.
    ssize_t nIgnored = ::write(m_nCloseFd, &nOne, sizeof(nOne));
    (void)nIgnored;
}

bool CKoSimSession::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return m_nFd >= 0;
}

void CKoSimSession::Close(bool bRst)
{
    // The signal is raised before the lock is taken: a sender that holds m_sendMutex while polling
    // sees POLLIN, returns and releases the lock, so Close does not wait out the stall time.
    RequestClose();
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (m_nFd < 0)
        return;
    if (bRst)
    {
        // A zero linger time turns close into a reset.
        linger sLinger;
        sLinger.l_onoff = 1;
        sLinger.l_linger = 0;
        ::setsockopt(m_nFd, SOL_SOCKET, SO_LINGER, &sLinger, sizeof(sLinger));
    }
    else
    {
        // Send the FIN first, then take what the peer still sent: unread
        // bytes would make close send a reset instead.
        ::shutdown(m_nFd, SHUT_WR);
        uint8_t byDrain[4096];
        // MSG_DONTWAIT ends the drain as soon as nothing is buffered; recv also returns 0 once the
        // peer has sent its FIN.
        while (::recv(m_nFd, byDrain, sizeof(byDrain), MSG_DONTWAIT) > 0)
        {
        }
    }
    ::close(m_nFd);
    // -1 marks the session closed for IsOpen and for every later send.
    m_nFd = -1;
}

bool CKoSimSession::_SendLocked(const uint8_t* pBytes, size_t nSize)
{
    size_t nSent = 0;
    while (nSent < nSize)
    {
        // Checked on each round, because Close may have run between two waits of an earlier call.
        if (m_nFd < 0)
            return false;
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE; MSG_DONTWAIT leaves
        // the waiting to poll, where the close signal is watched too.
        const ssize_t nDone = ::send(m_nFd, pBytes + nSent, nSize - nSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (nDone > 0)
        {
            nSent += static_cast<size_t>(nDone);
            continue;
        }
        if (nDone < 0 && errno == EINTR)
            continue;
        if (nDone < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            pollfd sFds[2];
            sFds[0].fd = m_nFd;
            sFds[0].events = POLLOUT;
            sFds[0].revents = 0;
            sFds[1].fd = m_nCloseFd;
            sFds[1].events = POLLIN;
            sFds[1].revents = 0;
            const int nReady = ::poll(sFds, 2, c_nSendStallMs);
            if (nReady < 0 && errno == EINTR)
                continue;
            // A poll error or a close request ends the send even if the socket became writable at
            // the same time.
            if (nReady < 0 || (sFds[1].revents & POLLIN) != 0)
                return false;
            if (nReady == 0)
            {
                // A peer that takes nothing for this long has a broken
                // stream from now on (a frame went out in part).
                RequestClose();
                return false;
            }
            continue;
        }
        // A send of 0 bytes or any other error counts as failure.
        return false;
    }
    return true;
}

bool CKoSimSession::Send(const uint8_t* pBytes, size_t nSize)
{
    // An empty buffer succeeds even on a closed session.
    if (nSize == 0)
        return true;
    if (pBytes == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return _SendLocked(pBytes, nSize);
}

bool CKoSimSession::SendInChunks(const std::vector<uint8_t>& byBytes, size_t nChunk)
{
    // Chunk 0 means one write of the whole buffer; with 10 bytes and chunk 4 the writes are 4, 4
    // and 2 bytes.
    if (nChunk == 0)
        nChunk = byBytes.size();
    // The lock is held across all chunks, so no other thread's send can slip in between them.
    std::lock_guard<std::mutex> lock(m_sendMutex);
    for (size_t nPos = 0; nPos < byBytes.size(); nPos += nChunk)
    {
        const size_t nSize = std::min(nChunk, byBytes.size() - nPos);
        if (!_SendLocked(byBytes.data() + nPos, nSize))
            return false;
    }
    return true;
}
