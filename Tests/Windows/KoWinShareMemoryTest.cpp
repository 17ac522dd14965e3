// Named shared memory: bounds, two views of one region, and the message a
// failed mapping prints.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

#include "IKoRobotShareMemory.h"

namespace
{

std::string UniqueName(const char* szWhat)
{
    return std::string("KoTestShm_") + szWhat + "_" + std::to_string(GetCurrentProcessId());
}

IKoRobotShareMemory* Create(const std::string& szName, unsigned int nSize, bool bCreate)
{
    IKoRobotShareMemory* pMemory = nullptr;
    EXPECT_TRUE(KoCreateRobotShareMemory(szName.c_str(), nSize, bCreate, &pMemory)) << szName;
    return pMemory;
}

} // namespace

TEST(WinShareMemory, RangesUpToTheLastByteAndNoFurther)
{
    IKoRobotShareMemory* pMemory = Create(UniqueName("bounds"), 100, true);
    ASSERT_NE(pMemory, nullptr);
    unsigned char by[128] = {};
    struct Case
    {
        unsigned int nOffset;
        unsigned int nLength;
        int nResult;
    };
    const Case cases[] = {
        {0, 99, 0},   {0, 100, 0},         {99, 1, 0},          {100, 0, 0},
        {0, 101, -1}, {100, 1, -1},        {1, 100, -1},        {0xFFFFFFFFu, 2, -1},
        {2, 0xFFFFFFFFu, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.nOffset) + "+" + std::to_string(c.nLength));
        const unsigned int nLength = c.nLength <= sizeof(by) ? c.nLength : 1;
        if (c.nResult == 0)
        {
            EXPECT_EQ(pMemory->WriteData(c.nOffset, by, nLength), 0);
            EXPECT_EQ(pMemory->ReadData(c.nOffset, by, nLength), 0);
        }
        else
        {
            EXPECT_EQ(pMemory->WriteData(c.nOffset, by, c.nLength), -1);
            EXPECT_EQ(pMemory->ReadData(c.nOffset, by, c.nLength), -1);
        }
    }
    // The last byte is reachable, and GetAddress does no test of its own.
    const unsigned char byLast = 0xA5;
    ASSERT_EQ(pMemory->WriteData(99, &byLast, 1), 0);
    EXPECT_EQ(*pMemory->GetAddress(99), 0xA5);
    EXPECT_EQ(pMemory->GetAddress(100), pMemory->GetAddress(0) + 100);
    EXPECT_EQ(pMemory->Release(), 0u);
}

TEST(WinShareMemory, TwoViewsSeeOneRegion)
{
    const std::string szName = UniqueName("views");
    IKoRobotShareMemory* pWriter = Create(szName, 4096, true);
    IKoRobotShareMemory* pReader = Create(szName, 4096, false);
    ASSERT_NE(pWriter, nullptr);
    ASSERT_NE(pReader, nullptr);
    EXPECT_NE(pWriter->GetAddress(0), pReader->GetAddress(0));

    const std::vector<unsigned char> byData = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(pWriter->WriteData(4000, byData.data(), static_cast<unsigned int>(byData.size())), 0);
    std::vector<unsigned char> byRead(byData.size());
    ASSERT_EQ(pReader->ReadData(4000, byRead.data(), static_cast<unsigned int>(byRead.size())), 0);
    EXPECT_EQ(byRead, byData);

    // The region outlives the creator's object while another view holds it.
    pWriter->Release();
    IKoRobotShareMemory* pLate = Create(szName, 4096, false);
    ASSERT_NE(pLate, nullptr);
    EXPECT_EQ(*pLate->GetAddress(4008), 9);
    pLate->Release();
    pReader->Release();
}

TEST(WinShareMemory, FailuresPrintTheMappingErrorAndStoreNull)
{
    const std::string szExisting = UniqueName("existing");
    IKoRobotShareMemory* pFirst = Create(szExisting, 64, true);
    ASSERT_NE(pFirst, nullptr);

    struct Case
    {
        const char* szWhat;
        std::string szName;
        unsigned int nSize;
        bool bCreate;
        std::string szOutput;
    };
    const Case cases[] = {
        // Opening a name nobody created: the platform's file-not-found.
        {"missing", UniqueName("missing"), 64, false, "Error File Map 2\n"},
        // Creating a name in use would attach to a region of unknown size.
        {"exists", szExisting, 4096, true, "Error File Map 183\n"},
        // A view larger than the region fails without a message.
        {"too large", szExisting, 1 << 20, false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.szWhat);
        IKoRobotShareMemory* pMemory = reinterpret_cast<IKoRobotShareMemory*>(1);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(KoCreateRobotShareMemory(c.szName.c_str(), c.nSize, c.bCreate, &pMemory));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.szOutput);
        EXPECT_EQ(pMemory, nullptr);
    }

    // Null and over-long names are refused before the platform is asked.
    IKoRobotShareMemory* pMemory = nullptr;
    EXPECT_FALSE(KoCreateRobotShareMemory(nullptr, 64, true, &pMemory));
    EXPECT_FALSE(KoCreateRobotShareMemory(std::string(400, 'n').c_str(), 64, true, &pMemory));
    EXPECT_EQ(pMemory, nullptr);
    EXPECT_FALSE(KoCreateRobotShareMemory(szExisting.c_str(), 64, false, nullptr));

    // The existing region was left as it was.
    EXPECT_EQ(pFirst->WriteData(0, reinterpret_cast<const unsigned char*>("ok"), 2), 0);
    pFirst->Release();
}
