#pragma once

#if defined(_WIN32)

#include <windows.h>

#include "IKoRobotPipe.h"

class CKoRobotWinPipe : public IKoRobotPipe
{
public:
    static bool CreateInstance(bool bServer, const char* szName, IKoRobotPipe** ppPipe);

    int Connect() override;
    int DisConnect() override;
    bool WaitConnect() override;
    int Write(const unsigned char* pBuffer, unsigned int nLength) override;
    int Read(unsigned char* pBuffer, unsigned int nLength) override;

private:
    CKoRobotWinPipe();
    ~CKoRobotWinPipe() override;
    CKoRobotWinPipe(const CKoRobotWinPipe&) = delete;
    CKoRobotWinPipe& operator=(const CKoRobotWinPipe&) = delete;

    bool _Init(bool bServer, const char* szName);
    // Takes back a connect wait that no client has completed, so that the
    // platform no longer writes into m_sOverlapped.
    void _CancelPendingConnect();
    // One transfer, waited for to its end: the server handle is overlapped.
    int _Transfer(bool bWrite, unsigned char* pBuffer, unsigned int nLength);

    bool m_bServer;
    bool m_bConnected;
    HANDLE m_hPipe;
    OVERLAPPED m_sOverlapped;
    // A connect wait is in flight and owns m_sOverlapped.
    bool m_bConnectPending;
    // Completion event of Read and Write.
    HANDLE m_hIoEvent;
};

#endif
