// Named pipes: a server and a client end in one process, data both ways, a
// client that arrives before Connect, reconnecting, and a missing server.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "IKoRobotPipe.h"
#include "KoTestWatchdog.h"

namespace
{

std::string UniqueName(const char* szWhat)
{
    // The process id in the name keeps two test programs that run at the same time off each
    // other's pipes.
    return std::string("KoTestPipe_") + szWhat + "_" + std::to_string(GetCurrentProcessId());
}

IKoRobotPipe* MakeEnd(bool bServer, const std::string& szName)
{
    // Starts as nullptr, so a failed creation hands back nullptr and callers follow with
    // ASSERT_NE.
    IKoRobotPipe* pPipe = nullptr;
    EXPECT_TRUE(KoCreateRobotPipe(bServer, szName.c_str(), &pPipe)) << (bServer ? "server " : "client ") << szName;
    return pPipe;
}

bool WaitConnected(IKoRobotPipe* pServer)
{
    // WaitConnect is polled until it returns true or 10 seconds pass; the polling result is the
    // answer.
    return KoWaitUntil([&]() { return pServer->WaitConnect(); }, std::chrono::seconds(10));
}

// Reads until nSize bytes arrived: a pipe read may return fewer.
std::vector<unsigned char> ReadAll(IKoRobotPipe* pPipe, size_t nSize)
{
    std::vector<unsigned char> by(nSize);
    size_t nHave = 0;
    while (nHave < nSize)
    {
        const int nRead = pPipe->Read(by.data() + nHave, static_cast<unsigned int>(nSize - nHave));
        // A read of zero or less stops the loop; the vector is then shrunk to the bytes that came,
        // so the caller's comparison fails instead of the test hanging.
        if (nRead <= 0)
            break;
        nHave += static_cast<size_t>(nRead);
    }
    by.resize(nHave);
    return by;
}

void ExpectExchange(IKoRobotPipe* pServer, IKoRobotPipe* pClient)
{
    const std::vector<unsigned char> byAsk = {'a', 's', 'k', 0, 1, 2};
    const std::vector<unsigned char> byAnswer(70000, 0x5A); // more than one pipe buffer
    // The write runs on its own thread because a large write can block until the other end reads;
    // reading on the test thread at the same time keeps both sides moving.
    std::thread writer([&]() {
        EXPECT_EQ(pClient->Write(byAsk.data(), static_cast<unsigned int>(byAsk.size())),
                  static_cast<int>(byAsk.size()));
    });
    EXPECT_EQ(ReadAll(pServer, byAsk.size()), byAsk);
    // Joined only after the read, so the writer has finished with byAsk before the function
    // returns.
    writer.join();

    std::thread answer([&]() {
        EXPECT_EQ(pServer->Write(byAnswer.data(), static_cast<unsigned int>(byAnswer.size())),
                  static_cast<int>(byAnswer.size()));
    });
    EXPECT_EQ(ReadAll(pClient, byAnswer.size()), byAnswer);
    answer.join();
}

} // namespace

TEST(WinPipe, ServerAndClientExchangeDataBothWays)
{
    KoRunGuarded("pipe exchange", [&]() {
        const std::string szName = UniqueName("exchange");
        IKoRobotPipe* pServer = MakeEnd(true, szName);
        ASSERT_NE(pServer, nullptr);
        // False both before Connect and while Connect is pending with no client.
        EXPECT_FALSE(pServer->WaitConnect());
        ASSERT_EQ(pServer->Connect(), 0);
        EXPECT_FALSE(pServer->WaitConnect());
        // A second Connect while one is pending changes nothing.
        EXPECT_EQ(pServer->Connect(), 0);

        IKoRobotPipe* pClient = MakeEnd(false, szName);
        ASSERT_NE(pClient, nullptr);
        ASSERT_TRUE(WaitConnected(pServer));
        // On a client end WaitConnect is false and Connect and DisConnect return 0, yet the
        // exchange that follows still works, so these calls leave a client's link as it was.
        EXPECT_FALSE(pClient->WaitConnect());
        EXPECT_EQ(pClient->Connect(), 0);
        EXPECT_EQ(pClient->DisConnect(), 0);
        ExpectExchange(pServer, pClient);

        // After DisConnect the server waits for the next client.
        ASSERT_EQ(pServer->DisConnect(), 0);
        EXPECT_FALSE(pServer->WaitConnect());
        unsigned char by = 0;
        // Once the server has disconnected, a read on the old client returns -1 rather than
        // waiting.
        EXPECT_EQ(pClient->Read(&by, 1), -1);
        pClient->Release();

        // The same server object takes a second client after Connect is called again.
        ASSERT_EQ(pServer->Connect(), 0);
        IKoRobotPipe* pNext = MakeEnd(false, szName);
        ASSERT_NE(pNext, nullptr);
        ASSERT_TRUE(WaitConnected(pServer));
        ExpectExchange(pServer, pNext);
        pNext->Release();
        pServer->Release();
    });
}

TEST(WinPipe, AClientThatArrivesBeforeConnectCounts)
{
    KoRunGuarded("early client", [&]() {
        const std::string szName = UniqueName("early");
        IKoRobotPipe* pServer = MakeEnd(true, szName);
        ASSERT_NE(pServer, nullptr);
        IKoRobotPipe* pClient = MakeEnd(false, szName);
        ASSERT_NE(pClient, nullptr);
        EXPECT_FALSE(pServer->WaitConnect());
        ASSERT_EQ(pServer->Connect(), 0);
        // The client opened the pipe before Connect, so WaitConnect is true straight away without
        // any polling.
        EXPECT_TRUE(pServer->WaitConnect());
        ExpectExchange(pServer, pClient);
        EXPECT_EQ(pServer->DisConnect(), 0);
        EXPECT_FALSE(pServer->WaitConnect());
        pClient->Release();
        pServer->Release();
    });
}

TEST(WinPipe, PendingConnectIsWithdrawnByDisConnectAndRelease)
{
    KoRunGuarded("pending connect", [&]() {
        const std::string szName = UniqueName("pending");
        IKoRobotPipe* pServer = MakeEnd(true, szName);
        ASSERT_NE(pServer, nullptr);
        // DisConnect on a server that never had Connect called still returns 0.
        EXPECT_EQ(pServer->DisConnect(), 0); // never connected
        ASSERT_EQ(pServer->Connect(), 0);
        EXPECT_EQ(pServer->DisConnect(), 0);
        EXPECT_FALSE(pServer->WaitConnect());

        // The pipe still takes a client after a withdrawn wait.
        ASSERT_EQ(pServer->Connect(), 0);
        IKoRobotPipe* pClient = MakeEnd(false, szName);
        ASSERT_NE(pClient, nullptr);
        ASSERT_TRUE(WaitConnected(pServer));
        pClient->Release();

        // Released while a connect is pending: the wait is cancelled before
        // its record goes away.
        IKoRobotPipe* pIdle = MakeEnd(true, UniqueName("idle"));
        ASSERT_NE(pIdle, nullptr);
        ASSERT_EQ(pIdle->Connect(), 0);
        EXPECT_EQ(pIdle->Release(), 0u);
        pServer->Release();
    });
}

TEST(WinPipe, CreationFailuresStoreNull)
{
    KoRunGuarded("no server", [&]() {
        // Preset to a non-null value so the check below shows the failure path writes nullptr
        // rather than leaving the old pointer.
        IKoRobotPipe* pPipe = reinterpret_cast<IKoRobotPipe*>(1);
        EXPECT_FALSE(KoCreateRobotPipe(false, UniqueName("nobody").c_str(), &pPipe));
        EXPECT_EQ(pPipe, nullptr);
        pPipe = reinterpret_cast<IKoRobotPipe*>(1);
        EXPECT_FALSE(KoCreateRobotPipe(true, nullptr, &pPipe));
        EXPECT_EQ(pPipe, nullptr);
        // A name that does not fit the path is refused, not cut.
        EXPECT_FALSE(KoCreateRobotPipe(true, std::string(300, 'p').c_str(), &pPipe));
        EXPECT_EQ(pPipe, nullptr);
        // A null out-pointer makes creation fail.
        EXPECT_FALSE(KoCreateRobotPipe(true, "x", nullptr));
    });
}
