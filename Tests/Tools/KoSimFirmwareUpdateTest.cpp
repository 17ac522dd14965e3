/*
 * Drives the simulated firmware update exchange through a raw client on one device, group 1 motor
 * 8. The fixture attaches the update model to the controller before it starts and connects once.
 * Send and ReadRegister turn one request into one result code or register value, with a fresh
 * sequence id each time. Chunk, FileInfo and Text build the update payloads. The first test walks
 * through the refusals, and the second through the two restarts of a successful update.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KoSimController.h"
#include "KoSimFirmwareUpdate.h"
#include "KoSimRawClient.h"

// The simulated firmware exchange seen from a raw client: it accepts only
// well-formed, contiguous transfers and checks the digest itself.

namespace
{

using namespace std::chrono_literals;

const uint8_t c_nGroup = 1;
const uint8_t c_nMotor = 8;

class CFirmwareExchange : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Created before Start and bound to m_sim; m_sim is declared first, so it is destroyed
        // after the update model.
        m_pFirmware.reset(new CKoSimFirmwareUpdate(m_sim));
        ASSERT_TRUE(m_sim.Start());
        ASSERT_EQ(m_client.Connect(m_sim.Port()), 0);
    }

    // Sends one update message and returns the answer's result code
    // (1 when no answer came).
    int32_t Send(uint16_t nSubCmd, const std::vector<uint8_t>& byPayload)
    {
        // ++m_nSeqID gives every message a new id, starting at 1.
        if (!m_client.Request(CKoSimFirmwareUpdate::c_nUpdateCmd, nSubCmd, c_nGroup, c_nMotor, ++m_nSeqID,
                              byPayload))
            return 1;
        SKoSimFrame sAnswer;
        if (m_client.ReadFrame(sAnswer) != EKoRawRead::Frame || sAnswer.vecPayload.size() < 4)
            return 1;
        // The result code is the first four bytes of the answer's payload.
        return KoSimFrame::GetI32(sAnswer.vecPayload.data());
    }

    int32_t ReadRegister(uint16_t nRegister)
    {
        // Command 2 reads a register; -1000 stands for no usable answer.
        if (!m_client.Request(2, nRegister, c_nGroup, c_nMotor, ++m_nSeqID))
            return -1000;
        SKoSimFrame sAnswer;
        if (m_client.ReadFrame(sAnswer) != EKoRawRead::Frame || sAnswer.vecPayload.size() < 8)
            return -1000;
        // The value follows the four-byte result code.
        return KoSimFrame::GetI32(sAnswer.vecPayload.data() + 4);
    }

    // Connects again once the restarting device accepts; 0 on success.
    int Reconnect()
    {
        // Retries every 2 ms for up to 10 seconds while the restarting device refuses, and returns
        // the last error.
        int nError = 1;
        const auto tEnd = std::chrono::steady_clock::now() + 10s;
        while ((nError = m_client.Connect(m_sim.Port())) != 0 && std::chrono::steady_clock::now() < tEnd)
            std::this_thread::sleep_for(2ms);
        return nError;
    }

    // Offset and declared length as 32-bit fields, then the bytes; the length is given separately
    // so tests can make it disagree with the bytes, as in Chunk(4, 3, "45").
    static std::vector<uint8_t> Chunk(uint32_t nOffset, uint32_t nLength, const std::string& szBytes)
    {
        std::vector<uint8_t> by;
        KoSimFrame::PutU32(by, nOffset);
        KoSimFrame::PutU32(by, nLength);
        by.insert(by.end(), szBytes.begin(), szBytes.end());
        return by;
    }

    // Size as a 32-bit field, then the name zero-padded to 32 bytes, 36 bytes in all; szName must
    // fit in 32 bytes.
    static std::vector<uint8_t> FileInfo(uint32_t nSize, const char* szName)
    {
        std::vector<uint8_t> by;
        KoSimFrame::PutU32(by, nSize);
        std::vector<uint8_t> byName(32, 0);
        std::memcpy(byName.data(), szName, std::strlen(szName));
        by.insert(by.end(), byName.begin(), byName.end());
        return by;
    }

    static std::vector<uint8_t> Text(const std::string& sz) { return std::vector<uint8_t>(sz.begin(), sz.end()); }

    CKoSimController m_sim;
    std::unique_ptr<CKoSimFirmwareUpdate> m_pFirmware;
    CKoRawClient m_client;
    uint32_t m_nSeqID = 0;
};

}  // namespace

using SimFirmwareExchange = CFirmwareExchange;

TEST_F(SimFirmwareExchange, RefusesMalformedOrNonContiguousMessagesAndWrongDigests)
{
    // Before the device is in its update state a transfer cannot start.
    EXPECT_EQ(Send(1, FileInfo(10, "fw.bin")), -14);
    EXPECT_EQ(ReadRegister(18), 2) << "running the application";

    // Sub-command 4 with mode 1 enters the update state without a restart; the log later records
    // mode 1.
    EXPECT_EQ(Send(4, {1, 0, 0, 0}), 0);
    EXPECT_EQ(ReadRegister(7), 4) << "update state in the application";
    // Thirty-five zero bytes, one short of a file-info payload, is refused as malformed.
    EXPECT_EQ(Send(1, std::vector<uint8_t>(35, 0)), -12);
    EXPECT_EQ(Send(1, FileInfo(10, "fw.bin")), 0);

    struct SCase
    {
        const char* szWhat;
        std::vector<uint8_t> byPayload;
        int32_t nExpected;
    };
    // After the first chunk the next accepted offset is 4; each refused chunk leaves it there,
    // which is why the final chunk at offset 4 still succeeds.
    const SCase cases[] = {
        {"first chunk", Chunk(0, 4, "0123"), 0},
        {"a gap", Chunk(6, 2, "67"), -12},
        {"an overlap", Chunk(2, 2, "23"), -12},
        {"length field differs from the bytes carried", Chunk(4, 3, "45"), -12},
        {"empty chunk", Chunk(4, 0, ""), -12},
        {"33 bytes", Chunk(4, 33, std::string(33, 'x')), -12},
        {"beyond the announced size", Chunk(4, 7, "4567890"), -12},
        {"header only", std::vector<uint8_t>{4, 0, 0}, -12},
        {"the rest", Chunk(4, 6, "456789"), 0},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(Send(2, c.byPayload), c.nExpected) << c.szWhat;

    EXPECT_EQ(Send(3, Text("781e5e245d69b566979b86e28d23f2c")), -12) << "31 characters";
    // A well-formed 32-character digest that does not match gives -11 rather than -12.
    EXPECT_EQ(Send(3, Text("00000000000000000000000000000000")), -11) << "wrong digest";
    EXPECT_FALSE(m_pFirmware->Log(c_nGroup, c_nMotor).bDigestMatched);

    const SKoSimFirmwareLog sLog = m_pFirmware->Log(c_nGroup, c_nMotor);
    EXPECT_EQ(sLog.vecModes, std::vector<uint32_t>{1});
    EXPECT_EQ(sLog.nAnnouncedSize, 10u);
    // Only the accepted chunks reach the received bytes.
    EXPECT_EQ(sLog.byReceived, Text("0123456789"));
    EXPECT_EQ(sLog.nViolations, 9u) << "counted since the enter message";
}

TEST_F(SimFirmwareExchange, RestartsIntoTheBootLoaderAndBackIntoTheApplicationWithTheNewVersion)
{
    // The version written after the update is checked through register 8.
    m_pFirmware->SetNewVersion("HAND 3.0", 0);
    // Mode 2 makes the device restart into its boot loader.
    EXPECT_EQ(Send(4, {2, 0, 0, 0}), 0);
    // The device goes away and refuses connections while it restarts.
    EXPECT_NE(m_client.ReadUntilEnd(), EKoRawRead::Timeout);
    // The original connection is the only one accepted; WaitForOpen(0) waits until it is gone
    // before reconnecting.
    ASSERT_TRUE(m_sim.WaitForAccepted(1, 5s));
    ASSERT_TRUE(m_sim.WaitForOpen(0, 5s));
    ASSERT_EQ(Reconnect(), 0);
    EXPECT_EQ(ReadRegister(18), 1) << "boot loader";
    EXPECT_EQ(ReadRegister(7), 3) << "update state in the boot loader";

    // A whole transfer: file info, one chunk with all ten bytes and the digest the simulator
    // accepts for them.
    EXPECT_EQ(Send(1, FileInfo(10, "hand.bin")), 0);
    EXPECT_EQ(Send(2, Chunk(0, 10, "0123456789")), 0);
    EXPECT_EQ(Send(3, Text("781e5e245d69b566979b86e28d23f2c7")), 0);
    // After the digest the device restarts again, back into the application.
    ASSERT_TRUE(m_pFirmware->WaitForFinished(c_nGroup, c_nMotor, 10s));

    ASSERT_TRUE(m_sim.WaitForOpen(0, 5s));
    ASSERT_EQ(Reconnect(), 0);
    EXPECT_EQ(ReadRegister(18), 2) << "application";
    EXPECT_EQ(ReadRegister(7), 0) << "normal operation";
    std::vector<uint8_t> byVersion;
    ASSERT_TRUE(m_sim.WrittenRegister(c_nGroup, c_nMotor, 8, byVersion));
    // The version register holds 64 bytes; the string compare stops at the first zero byte.
    ASSERT_EQ(byVersion.size(), 64u);
    EXPECT_STREQ(reinterpret_cast<const char*>(byVersion.data()), "HAND 3.0");

    const SKoSimFirmwareLog sLog = m_pFirmware->Log(c_nGroup, c_nMotor);
    EXPECT_TRUE(sLog.bDigestMatched);
    // Two restarts: into the boot loader and back into the application.
    EXPECT_EQ(sLog.nRestarts, 2u);
    EXPECT_EQ(sLog.nViolations, 0u);
}
