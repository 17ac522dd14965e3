// The Winsock client against a loopback listener of the test's own: frames
// cut from an uneven stream, whole sends, the peer's close, bounded connects.

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KoRobotMovementInnerUtils.h"
#include "KoRobotMovementTCPClient.h"
#include "KoTestClientFixture.h"
#include "KoTestWatchdog.h"

namespace
{

typedef std::vector<unsigned char> Bytes;

// A controller frame written by the test, independent of the library's writer.
Bytes Frame(uint32_t nSeqID, const Bytes& byData)
{
    // Twelve fixed leading bytes; with the sequence and length words below they make the 24-byte
    // header that the first test feeds one byte at a time.
    Bytes by = {'V', 'R', 'C', 'B', 2, 0, 7, 0, 3, 0, 1, 3};
    // The sequence number is written little-endian: byte i holds bits 8i to 8i+7, so 1 becomes 01
    // 00 00 00.
    for (int i = 0; i < 4; ++i)
        by.push_back(static_cast<unsigned char>(nSeqID >> (8 * i)));
    // The length counts only the payload, not the header or the 4-byte trailer: an 8-byte payload
    // gives a length of 8 and a 36-byte frame.
    const uint32_t nLength = static_cast<uint32_t>(byData.size());
    for (int i = 0; i < 4; ++i)
        by.push_back(static_cast<unsigned char>(nLength >> (8 * i)));
    by.insert(by.end(), byData.begin(), byData.end());
    by.insert(by.end(), {'V', 'R', 'C', 'E'});
    return by;
}

// One listening socket on 127.0.0.1 and the connection it accepted.
class CLoopbackPeer
{
public:
    // The zero-initialised address has port 0, so bind takes any free loopback port, and
    // getsockname reads that port back for Port().
    CLoopbackPeer()
    {
        WSADATA sData;
        WSAStartup(MAKEWORD(2, 2), &sData);
        m_hListen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in sAddress = {};
        sAddress.sin_family = AF_INET;
        sAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_hListen, reinterpret_cast<sockaddr*>(&sAddress), sizeof(sAddress));
        listen(m_hListen, 4);
        int nLength = sizeof(sAddress);
        getsockname(m_hListen, reinterpret_cast<sockaddr*>(&sAddress), &nLength);
        m_nPort = ntohs(sAddress.sin_port);
    }
    // Both sockets are closed before WSACleanup, while Winsock is still started.
    ~CLoopbackPeer()
    {
        Close();
        closesocket(m_hListen);
        WSACleanup();
    }
    unsigned int Port() const { return m_nPort; }
    // Blocks until a connection is queued. TCP_NODELAY keeps the one-byte sends from being held
    // back and merged into one segment.
    bool Accept()
    {
        m_hPeer = accept(m_hListen, nullptr, nullptr);
        const int nNoDelay = 1;
        setsockopt(m_hPeer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nNoDelay), sizeof(nNoDelay));
        return m_hPeer != INVALID_SOCKET;
    }
    // Succeeds only when a single send call takes the whole buffer; there is no retry for a
    // partial send.
    bool Send(const Bytes& by)
    {
        return send(m_hPeer, reinterpret_cast<const char*>(by.data()), static_cast<int>(by.size()), 0) ==
               static_cast<int>(by.size());
    }
    // Reads until nSize bytes have come or recv reports a close or error, and returns what it has.
    // An empty result means the peer ended the connection before sending anything.
    Bytes Receive(size_t nSize)
    {
        Bytes by(nSize);
        size_t nHave = 0;
        while (nHave < nSize)
        {
            const int n = recv(m_hPeer, reinterpret_cast<char*>(by.data() + nHave), static_cast<int>(nSize - nHave), 0);
            if (n <= 0)
                break;
            nHave += static_cast<size_t>(n);
        }
        by.resize(nHave);
        return by;
    }
    // Resetting the handle makes a second Close, such as the destructor's, do nothing.
    void Close()
    {
        if (m_hPeer != INVALID_SOCKET)
            closesocket(m_hPeer);
        m_hPeer = INVALID_SOCKET;
    }
    // Port() still returns the old number, so a later connect to it finds no listener.
    void StopListening()
    {
        closesocket(m_hListen);
        m_hListen = INVALID_SOCKET;
    }

private:
    SOCKET m_hListen = INVALID_SOCKET;
    SOCKET m_hPeer = INVALID_SOCKET;
    unsigned int m_nPort = 0;
};

class WinTcpClient : public CKoTestClientFixture
{
protected:
    // ConnectClient runs first so that the connection is already queued when Accept blocks on it.
    bool Connect() { return ConnectClient(m_peer.Port()) && m_peer.Accept(); }

    CLoopbackPeer m_peer;
};

} // namespace

TEST_F(WinTcpClient, CutsFramesOutOfAnUnevenStreamAndSendsWholeFrames)
{
    ASSERT_TRUE(Connect());
    EXPECT_TRUE(m_pClient->IsConnect());
    const Bytes byFirst = Frame(1, {1, 2, 3, 4, 5, 6, 7, 8});
    const Bytes bySecond = Frame(2, {});
    const Bytes byThird = Frame(3, Bytes(100000, 0x42)); // larger than one read

    // Stray bytes, then two frames in one segment.
    Bytes byBoth = {'j', 'u', 'n'};
    byBoth.insert(byBoth.end(), byFirst.begin(), byFirst.end());
    byBoth.insert(byBoth.end(), bySecond.begin(), bySecond.end());
    ASSERT_TRUE(m_peer.Send(byBoth));
    // Waiting for both frames before sending the third keeps the third frame's bytes out of this
    // segment.
    ASSERT_TRUE(m_notify.WaitFrames(2));
    // The third one byte at a time for its header, then the rest at once.
    for (size_t i = 0; i < 24; ++i)
        ASSERT_TRUE(m_peer.Send(Bytes{byThird[i]}));
    // The third frame is 24 + 100000 + 4 = 100028 bytes, so this sends the remaining 100004 bytes.
    ASSERT_TRUE(m_peer.Send(Bytes(byThird.begin() + 24, byThird.end())));
    ASSERT_TRUE(m_notify.WaitFrames(3));
    // Frames arrive whole, header and trailer included, in order, and without the three stray
    // bytes.
    EXPECT_EQ(m_notify.Frames(), (std::vector<Bytes>{byFirst, bySecond, byThird}));

    Bytes byRequest = Frame(5, Bytes(300000, 0x17));
    // The 300028-byte frame is read on another thread, because SendData may block until the peer
    // drains it.
    std::thread reader([&]() { EXPECT_EQ(m_peer.Receive(byRequest.size()), byRequest); });
    EXPECT_TRUE(m_pClient->SendData(byRequest.data(), static_cast<unsigned int>(byRequest.size())));
    reader.join();

    // Nothing to send is a success that sends nothing.
    EXPECT_TRUE(m_pClient->SendData(byRequest.data(), 0));
    // A null buffer also counts as nothing to send.
    EXPECT_TRUE(m_pClient->SendData(nullptr, 24));
    EXPECT_TRUE(m_notify.Broken().empty());

    // Connect on an open connection changes nothing.
    EXPECT_TRUE(m_pClient->Connect("127.0.0.1", m_peer.Port(), &m_notify));
}

TEST_F(WinTcpClient, PeerCloseIsReportedAfterTheLastFrame)
{
    ASSERT_TRUE(Connect());
    const Bytes byLast = Frame(9, {9, 9});
    ASSERT_TRUE(m_peer.Send(byLast));
    // The close follows the frame at once, yet the frame must still be delivered before the loss
    // is reported.
    m_peer.Close();
    ASSERT_TRUE(m_notify.WaitBroken(1));
    EXPECT_EQ(m_notify.Frames(), std::vector<Bytes>{byLast});
    EXPECT_EQ(m_notify.Broken()[0], eKoNotifySocketClientFailed);
    // The report alone does not mark the client disconnected; only DisConnect does.
    EXPECT_TRUE(m_pClient->IsConnect());

    // Sending to the closed peer fails soon (the first writes may still be
    // taken by the stack) and reports the loss on the sending thread.
    const Bytes byFrame = Frame(1, {1});
    bool bFailed = false;
    KoRunGuarded("send to closed peer", [&]() {
        // Up to 1000 tries, 1 ms apart.
        for (int i = 0; i < 1000 && !bFailed; ++i)
        {
            bFailed = !m_pClient->SendData(const_cast<unsigned char*>(byFrame.data()),
                                           static_cast<unsigned int>(byFrame.size()));
            if (!bFailed)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(bFailed);
    // One report comes from the peer's close and at least one from the failed send.
    EXPECT_GE(m_notify.Broken().size(), 2u);

    KoRunGuarded("disconnect after close", [&]() { m_pClient->DisConnect(); });
    EXPECT_FALSE(m_pClient->IsConnect());
    EXPECT_FALSE(m_pClient->SendData(const_cast<unsigned char*>(byFrame.data()),
                                     static_cast<unsigned int>(byFrame.size())));
}

TEST_F(WinTcpClient, ConnectFailuresLeaveTheClientUnconnected)
{
    // An empty string, a host name, an octet above 255, three parts and an IPv6 address are all
    // refused.
    for (const char* szAddress : {"", "localhost", "127.0.0.256", "1.2.3", "::1"})
    {
        SCOPED_TRACE(szAddress);
        EXPECT_FALSE(m_pClient->Connect(szAddress, m_peer.Port(), &m_notify));
    }
    EXPECT_FALSE(m_pClient->Connect(nullptr, m_peer.Port(), &m_notify));
    // 70000 is above the largest TCP port, 65535.
    EXPECT_FALSE(m_pClient->Connect("127.0.0.1", 70000, &m_notify));

    m_peer.StopListening();
    KoRunGuarded("refused connect", [&]() { EXPECT_FALSE(m_pClient->Connect("127.0.0.1", m_peer.Port(), &m_notify)); });
    EXPECT_FALSE(m_pClient->IsConnect());
    // A connect that never succeeded reports no loss.
    EXPECT_TRUE(m_notify.Broken().empty());
}

TEST_F(WinTcpClient, DisConnectEndsAnIdleConnection)
{
    ASSERT_TRUE(Connect());
    KoRunGuarded("disconnect idle", [&]() { m_pClient->DisConnect(); }, std::chrono::seconds(10));
    EXPECT_FALSE(m_pClient->IsConnect());
    // The peer sees the connection end.
    EXPECT_TRUE(m_peer.Receive(1).empty());
    EXPECT_TRUE(m_notify.Broken().empty());
}
