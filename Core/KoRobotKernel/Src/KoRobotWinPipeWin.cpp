/*
 * Wraps a Windows named pipe behind IKoRobotPipe. KoCreateRobotPipe goes through CreateInstance to
 * _Init, which builds the pipe path from the name. A server creates an overlapped pipe instance; a
 * client waits up to the time-out for one and opens it. On the server, Connect starts a connect
 * wait on m_sOverlapped, WaitConnect polls it, and DisConnect withdraws the wait or drops the
 * client, with m_bConnectPending marking who owns the record. Read and Write share _Transfer,
 * which blocks on m_hIoEvent until each transfer ends.
 */
#include "KoRobotWinPipe.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace
{
// Size of the full pipe path, terminator included; _Init refuses any name whose path does not fit.
constexpr size_t c_nPipePathSize = 260;
// Default time-out in milliseconds given to a created pipe, and how long a client waits for a free
// server instance.
constexpr DWORD c_nPipeTimeOutMs = 1000;
} // namespace

KO_ROBOT_KERNEL_API bool KoCreateRobotPipe(bool bServer, const char* szName, IKoRobotPipe** ppPipe)
{
    return CKoRobotWinPipe::CreateInstance(bServer, szName, ppPipe);
}

CKoRobotWinPipe::CKoRobotWinPipe()
    : m_bServer(false),
      m_bConnected(false),
      m_hPipe(nullptr),
      m_sOverlapped(),
      m_bConnectPending(false),
      m_hIoEvent(nullptr)
{
}

CKoRobotWinPipe::~CKoRobotWinPipe()
{
    if (m_hPipe != nullptr && m_hPipe != INVALID_HANDLE_VALUE)
    {
        _CancelPendingConnect();
        if (m_bServer && m_bConnected)
            DisconnectNamedPipe(m_hPipe);
        CloseHandle(m_hPipe);
    }
    if (m_sOverlapped.hEvent != nullptr)
        CloseHandle(m_sOverlapped.hEvent);
    if (m_hIoEvent != nullptr)
        CloseHandle(m_hIoEvent);
}

// A failed _Init releases the object through KoRefRelease; the result says whether pPipe is still
// set, and the destructor closes any handles _Init had already made.
bool CKoRobotWinPipe::CreateInstance(bool bServer, const char* szName, IKoRobotPipe** ppPipe)
{
    if (ppPipe == nullptr)
        return false;
    CKoRobotWinPipe* pPipe = KO_NEW CKoRobotWinPipe();
    if (pPipe != nullptr && !pPipe->_Init(bServer, szName))
        KoRefRelease(&pPipe);
    *ppPipe = pPipe;
    return pPipe != nullptr;
}

bool CKoRobotWinPipe::_Init(bool bServer, const char* szName)
{
    // A name that does not fit is refused: a cut name would reach some
    // other pipe.
    if (szName == nullptr)
        return false;
    char szPath[c_nPipePathSize];
    const int nLen = std::snprintf(szPath, sizeof(szPath), "\\\\.\\Pipe\\%s", szName);
    // The prefix has 9 characters, so a 250-character name gives 259 and fits, while 251 gives
    // 260, which equals the buffer size and is refused.
    if (nLen <= 0 || static_cast<size_t>(nLen) >= sizeof(szPath))
        return false;

    std::memset(&m_sOverlapped, 0, sizeof(m_sOverlapped));
    // Manual-reset, so a completed connect stays signalled and WaitConnect can poll it as often as
    // it likes until DisConnect resets it.
    m_sOverlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_hIoEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (m_sOverlapped.hEvent == nullptr || m_hIoEvent == nullptr)
        return false;

    if (bServer)
    {
        // Only clients on this machine: the pipe is a local channel.
        m_hPipe = CreateNamedPipeA(szPath, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, 0, 0, c_nPipeTimeOutMs, nullptr);
    }
    else
    {
        // Fails when no server instance becomes free within the time-out.
        if (!WaitNamedPipeA(szPath, c_nPipeTimeOutMs))
            return false;
        m_hPipe = CreateFileA(szPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    }
    m_bServer = bServer;
    return m_hPipe != nullptr && m_hPipe != INVALID_HANDLE_VALUE;
}

int CKoRobotWinPipe::Connect()
{
    // Clients have nothing to connect, and a second Connect on a listening or connected server
    // does nothing.
    if (!m_bServer || m_bConnected)
        return 0;
    if (ConnectNamedPipe(m_hPipe, &m_sOverlapped))
    {
        // Completed at once: the event is set by hand so that WaitConnect reports the client, and
        // no wait is pending.
        SetEvent(m_sOverlapped.hEvent);
    }
    else
    {
        const DWORD nError = GetLastError();
        if (nError == ERROR_IO_PENDING)
        {
            // The platform signals the event when a client arrives; until then it may write into
            // m_sOverlapped.
            m_bConnectPending = true;
        }
        else if (nError == ERROR_PIPE_CONNECTED)
        {
            // The client opened the pipe before we asked: it is connected all
            // the same, and WaitConnect must say so.
            SetEvent(m_sOverlapped.hEvent);
        }
        else
        {
            return -1;
        }
    }
    // Means listening or connected; WaitConnect tells the two apart.
    m_bConnected = true;
    return 0;
}

bool CKoRobotWinPipe::WaitConnect()
{
    if (!m_bServer || !m_bConnected)
        return false;
    // Zero time-out makes this a poll: false while no client has come, so callers ask again.
    if (WaitForSingleObject(m_sOverlapped.hEvent, 0) != WAIT_OBJECT_0)
        return false;
    if (m_bConnectPending)
    {
        DWORD nDone = 0;
        // The event is already signalled, so the result is ready and need not be waited for.
        const BOOL bOk = GetOverlappedResult(m_hPipe, &m_sOverlapped, &nDone, FALSE);
        m_bConnectPending = false;
        if (!bOk)
        {
            // The wait ended without a client: the pipe is listening no more.
            ResetEvent(m_sOverlapped.hEvent);
            m_bConnected = false;
            return false;
        }
    }
    return true;
}

void CKoRobotWinPipe::_CancelPendingConnect()
{
    if (!m_bConnectPending)
        return;
    // The blocking wait that follows covers a cancel that races with a client arriving: either way
    // the record is no longer in use on return.
    CancelIoEx(m_hPipe, &m_sOverlapped);
    DWORD nDone = 0;
    GetOverlappedResult(m_hPipe, &m_sOverlapped, &nDone, TRUE);
    m_bConnectPending = false;
}

int CKoRobotWinPipe::DisConnect()
{
    if (!m_bServer || !m_bConnected)
        return 0;
    // Event not signalled with a wait in flight: no client has arrived, so there is nobody to
    // disconnect.
    if (m_bConnectPending && WaitForSingleObject(m_sOverlapped.hEvent, 0) != WAIT_OBJECT_0)
    {
        // No client came: withdrawing the wait leaves the pipe free for the
        // next Connect.
        _CancelPendingConnect();
    }
    else
    {
        // Here a client did connect; a wait that has already completed is simply collected before
        // the disconnect.
        _CancelPendingConnect();
        if (!DisconnectNamedPipe(m_hPipe))
            return -1;
    }
    // Cleared so that the next Connect's WaitConnect cannot see this session's signal.
    ResetEvent(m_sOverlapped.hEvent);
    m_bConnected = false;
    return 0;
}

int CKoRobotWinPipe::_Transfer(bool bWrite, unsigned char* pBuffer, unsigned int nLength)
{
    // A null buffer is accepted only for a zero-length transfer.
    if (pBuffer == nullptr && nLength != 0)
        return -1;
    // The count goes back as an int.
    if (nLength > static_cast<unsigned int>(INT_MAX))
        nLength = static_cast<unsigned int>(INT_MAX);
    // A fresh record per call; the shared event is reset first so an earlier completion cannot end
    // this wait.
    OVERLAPPED sIo = {};
    sIo.hEvent = m_hIoEvent;
    ResetEvent(m_hIoEvent);
    DWORD nDone = 0;
    const BOOL bStarted = bWrite ? WriteFile(m_hPipe, pBuffer, nLength, &nDone, &sIo)
                                 : ReadFile(m_hPipe, pBuffer, nLength, &nDone, &sIo);
    if (!bStarted)
    {
        if (GetLastError() != ERROR_IO_PENDING)
            return -1;
        // The buffer and the record stay in use until the transfer ends.
        if (!GetOverlappedResult(m_hPipe, &sIo, &nDone, TRUE))
            return -1;
    }
    else if (!GetOverlappedResult(m_hPipe, &sIo, &nDone, FALSE))
    {
        return -1;
    }
    // Fits in an int because nLength was clamped to INT_MAX above.
    return static_cast<int>(nDone);
}

int CKoRobotWinPipe::Write(const unsigned char* pBuffer, unsigned int nLength)
{
    // The write path only reads from the buffer, so the cast is needed for the shared signature
    // alone.
    return _Transfer(true, const_cast<unsigned char*>(pBuffer), nLength);
}

int CKoRobotWinPipe::Read(unsigned char* pBuffer, unsigned int nLength)
{
    return _Transfer(false, pBuffer, nLength);
}
