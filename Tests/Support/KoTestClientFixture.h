#pragma once

#include <gtest/gtest.h>

#include "KoRobotMovementInnerUtils.h"
#include "KoRobotMovementTCPClient.h"
#include "KoTestClientNotify.h"
#include "KoTestWatchdog.h"

// A socket client set up to cut controller frames, with a notify that
// records what it hands over. The suites differ only in the peer they talk
// to, which the derived fixture owns.
class CKoTestClientFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&m_pPool));
        ASSERT_TRUE(CKoRobotMovementTCPClient::CreateInstance(m_pPool, &m_pClient));
        SKoProtocolInfo sInfo;
        KoRobotMovementInnerUtils::GetControllerProtocolInfo(sInfo);
        m_pClient->SetRecvProtocol(sInfo);
    }
    void TearDown() override
    {
        KoRunGuarded("client release", [&]() { KoRefRelease(&m_pClient); });
        KoRefRelease(&m_pPool);
    }

    // Connects to 127.0.0.1 under the watchdog; the peer's side of the
    // connection is the derived fixture's to wait for.
    bool ConnectClient(unsigned int nPort)
    {
        bool bConnected = false;
        KoRunGuarded("connect", [&]() { bConnected = m_pClient->Connect("127.0.0.1", nPort, &m_notify); });
        return bConnected;
    }

    IKoRobotMemoryBlockPool* m_pPool = nullptr;
    CKoRobotMovementTCPClient* m_pClient = nullptr;
    CKoTestClientNotify m_notify;
};
