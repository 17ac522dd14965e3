// Named shared memory: bounds, two views of one region, a name created twice
// (in one process and in two), and the message a failed mapping prints.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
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
        // Creating a name in use opens that region; a view larger than it
        // fails without a message, as an open does.
        {"exists, larger", szExisting, 1 << 20, true, ""},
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

// Two objects that both create one name share one region, whichever comes
// first, and a region created with a size serves a smaller view too.
TEST(WinShareMemory, CreatingANameInUseOpensItsRegion)
{
    const std::string szName = UniqueName("twice");
    IKoRobotShareMemory* pFirst = Create(szName, 256, true);
    IKoRobotShareMemory* pSecond = Create(szName, 256, true);
    IKoRobotShareMemory* pSmaller = Create(szName, 16, true);
    ASSERT_NE(pFirst, nullptr);
    ASSERT_NE(pSecond, nullptr);
    ASSERT_NE(pSmaller, nullptr);

    const unsigned char byOne[] = {0x11, 0x22, 0x33};
    const unsigned char byTwo[] = {0xA1, 0xB2};
    ASSERT_EQ(pFirst->WriteData(250, byOne, sizeof(byOne)), 0);
    ASSERT_EQ(pSecond->WriteData(4, byTwo, sizeof(byTwo)), 0);
    unsigned char byRead[3] = {};
    ASSERT_EQ(pSecond->ReadData(250, byRead, 3), 0);
    EXPECT_EQ(std::vector<unsigned char>(byRead, byRead + 3), std::vector<unsigned char>(byOne, byOne + 3));
    ASSERT_EQ(pFirst->ReadData(4, byRead, 2), 0);
    EXPECT_EQ(std::vector<unsigned char>(byRead, byRead + 2), std::vector<unsigned char>(byTwo, byTwo + 2));
    EXPECT_EQ(*pSmaller->GetAddress(5), 0xB2);
    // The smaller object keeps to its own size.
    EXPECT_EQ(pSmaller->WriteData(16, byTwo, 1), -1);

    pFirst->Release();
    pSecond->Release();
    pSmaller->Release();
}

// The same between two processes: this program started again with the
// flag below creates the name the parent created, checks the parent's
// bytes, writes its own and reports through its exit code.
namespace
{

const char c_szChildFlag[] = "--ko-shm-child=";
const unsigned char c_byParent[] = {'p', 'a', 'r', 'e', 'n', 't'};
const unsigned char c_byChild[] = {'c', 'h', 'i', 'l', 'd'};

int _RunChild(const char* szName)
{
    IKoRobotShareMemory* pMemory = nullptr;
    if (!KoCreateRobotShareMemory(szName, 512, true, &pMemory))
        return 10;
    unsigned char byRead[sizeof(c_byParent)] = {};
    int nResult = 0;
    if (pMemory->ReadData(0, byRead, sizeof(byRead)) != 0 || std::memcmp(byRead, c_byParent, sizeof(byRead)) != 0)
        nResult = 11;
    else if (pMemory->WriteData(500, c_byChild, sizeof(c_byChild)) != 0)
        nResult = 12;
    pMemory->Release();
    return nResult;
}

// Runs before the test program's main, so a child never starts the tests.
const bool s_bChildDone = []() {
    const char* szFlag = std::strstr(GetCommandLineA(), c_szChildFlag);
    if (szFlag == nullptr)
        return false;
    std::string strName(szFlag + sizeof(c_szChildFlag) - 1);
    strName = strName.substr(0, strName.find_first_of(" \""));
    std::fflush(stdout);
    ExitProcess(static_cast<UINT>(_RunChild(strName.c_str())));
    return true;
}();

} // namespace

TEST(WinShareMemory, TwoProcessesCreatingOneNameShareItsBytes)
{
    ASSERT_FALSE(s_bChildDone);
    const std::string szName = UniqueName("process");
    IKoRobotShareMemory* pMemory = Create(szName, 512, true);
    ASSERT_NE(pMemory, nullptr);
    ASSERT_EQ(pMemory->WriteData(0, c_byParent, sizeof(c_byParent)), 0);

    char szProgram[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameA(nullptr, szProgram, sizeof(szProgram)), 0u);
    std::string strCommand = std::string("\"") + szProgram + "\" " + c_szChildFlag + szName;
    STARTUPINFOA sStartup = {};
    sStartup.cb = sizeof(sStartup);
    PROCESS_INFORMATION sProcess = {};
    ASSERT_TRUE(CreateProcessA(nullptr, &strCommand[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &sStartup,
                               &sProcess))
        << GetLastError();
    // A generous bound: the child only maps and copies a few bytes, but a
    // process start under an emulation layer can be slow.
    const DWORD nWait = WaitForSingleObject(sProcess.hProcess, 120000);
    DWORD nExit = 99;
    GetExitCodeProcess(sProcess.hProcess, &nExit);
    if (nWait != WAIT_OBJECT_0)
        TerminateProcess(sProcess.hProcess, 98);
    CloseHandle(sProcess.hThread);
    CloseHandle(sProcess.hProcess);
    ASSERT_EQ(nWait, WAIT_OBJECT_0);
    EXPECT_EQ(nExit, 0u);

    unsigned char byRead[sizeof(c_byChild)] = {};
    ASSERT_EQ(pMemory->ReadData(500, byRead, sizeof(byRead)), 0);
    EXPECT_EQ(std::memcmp(byRead, c_byChild, sizeof(byRead)), 0);
    pMemory->Release();
}
