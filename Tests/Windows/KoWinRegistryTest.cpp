// Per-user registry helpers: every value kind round trip, kind mismatches,
// string termination, auto-start on and off, and refused arguments.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <windows.h>

#include "KoRobotRegUtils.h"

namespace
{

// Every test works under its own key below SOFTWARE and removes it again.
class WinRegistry : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The helpers take the key in two parts; m_szKey is the full path under HKEY_CURRENT_USER
        // that those parts are expected to name, and SetRaw and TearDown use it directly.
        m_szPart1 = "KoRobotKitTest\\";
        m_szPart2 = "Run" + std::to_string(GetCurrentProcessId());
        m_szKey = "SOFTWARE\\" + m_szPart1 + m_szPart2;
        m_szAutoRunName = "KoRobotKitTest" + std::to_string(GetCurrentProcessId());
    }
    void TearDown() override
    {
        // The child key is deleted before its parent because RegDeleteKeyA cannot delete a key
        // that still has subkeys.
        RegDeleteKeyA(HKEY_CURRENT_USER, m_szKey.c_str());
        RegDeleteKeyA(HKEY_CURRENT_USER, "SOFTWARE\\KoRobotKitTest");
        // Switches auto-start off in case a case failed while it was on; when no value is there,
        // the false result is ignored.
        KoRobotRegUtils::EnableAutoRun(m_szAutoRunName.c_str(), "", false);
    }

    // Stores raw bytes under the test key, bypassing the helpers.
    void SetRaw(const char* szName, DWORD nType, const void* pData, DWORD nSize)
    {
        HKEY hKey = nullptr;
        ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, m_szKey.c_str(), &hKey), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(hKey, szName, 0, nType, static_cast<const BYTE*>(pData), nSize), ERROR_SUCCESS);
        RegCloseKey(hKey);
    }

    bool Get(const char* szName, EKoRegKeyType eKind, void* pOut, unsigned int nSize)
    {
        return KoRobotRegUtils::GetRegVal(m_szPart1.c_str(), m_szPart2.c_str(), szName, eKind, pOut, nSize);
    }
    bool Set(const char* szName, EKoRegKeyType eKind, const void* pData, unsigned int nSize)
    {
        // SetRegVal takes a non-const pointer, so the const is cast away here.
        return KoRobotRegUtils::SetRegVal(m_szPart1.c_str(), m_szPart2.c_str(), szName, eKind,
                                          const_cast<void*>(pData), nSize);
    }

    std::string m_szPart1;
    std::string m_szPart2;
    std::string m_szKey;
    std::string m_szAutoRunName;
};

} // namespace

TEST_F(WinRegistry, EveryKindRoundTripsAndOtherKindsAreRefused)
{
    const uint32_t nDword = 0xCAFEF00Du;
    const uint64_t nQword = 0x0123456789ABCDEFull;
    // Zero bytes inside and at the end of the data would catch a copy that stops at the first
    // zero.
    const unsigned char byBinary[] = {0, 1, 2, 0xFF, 0};
    const char szText[] = "robot arm";
    struct Case
    {
        const char* szName;
        EKoRegKeyType eKind;
        EKoRegKeyType eOtherKind;
        const void* pData;
        unsigned int nSize;
    };
    const Case cases[] = {
        {"binary", eKoRegBinary, eKoRegString, byBinary, sizeof(byBinary)},
        {"string", eKoRegString, eKoRegDword, szText, sizeof(szText)},
        {"dword", eKoRegDword, eKoRegQword, &nDword, sizeof(nDword)},
        {"dword2", eKoRegDword2, eKoRegBinary, &nDword, sizeof(nDword)},
        {"qword", eKoRegQword, eKoRegDword, &nQword, sizeof(nQword)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.szName);
        ASSERT_TRUE(Set(c.szName, c.eKind, c.pData, c.nSize));
        unsigned char byOut[64];
        // The 0xEE fill makes bytes that Get never wrote differ from the stored data in the memcmp
        // below.
        std::memset(byOut, 0xEE, sizeof(byOut));
        ASSERT_TRUE(Get(c.szName, c.eKind, byOut, sizeof(byOut)));
        EXPECT_EQ(std::memcmp(byOut, c.pData, c.nSize), 0);
        // Reading a value as a kind other than the one it was stored with fails.
        EXPECT_FALSE(Get(c.szName, c.eOtherKind, byOut, sizeof(byOut)));
        // A buffer smaller than the value is not filled in part.
        EXPECT_FALSE(Get(c.szName, c.eKind, byOut, c.nSize - 1));
    }
    // The two DWORD kinds name one registry type.
    uint32_t nOut = 0;
    // A value stored as eKoRegDword reads back as eKoRegDword2.
    EXPECT_TRUE(Get("dword", eKoRegDword2, &nOut, sizeof(nOut)));
    EXPECT_EQ(nOut, nDword);

    unsigned char byOut[8];
    EXPECT_FALSE(Get("missing", eKoRegBinary, byOut, sizeof(byOut)));
    // Kinds outside the enum, 5 and -1, are refused by both Set and Get.
    EXPECT_FALSE(Set("kind", static_cast<EKoRegKeyType>(5), &nDword, sizeof(nDword)));
    EXPECT_FALSE(Get("dword", static_cast<EKoRegKeyType>(-1), byOut, sizeof(byOut)));
}

TEST_F(WinRegistry, StringsComeBackTerminatedWithinTheBuffer)
{
    // Stored without a terminator, as another program may have written it.
    SetRaw("bare", REG_SZ, "abcd", 4);
    char szOut[8];
    std::memset(szOut, 'X', sizeof(szOut));
    // Four data bytes into an eight-byte buffer: the terminator is written at szOut[4], so the 'X'
    // fill does not show.
    ASSERT_TRUE(Get("bare", eKoRegString, szOut, sizeof(szOut)));
    EXPECT_STREQ(szOut, "abcd");
    // Exactly the data's size leaves no room for the terminator.
    std::memset(szOut, 'X', sizeof(szOut));
    EXPECT_FALSE(Get("bare", eKoRegString, szOut, 4));

    SetRaw("empty", REG_SZ, "", 0);
    std::memset(szOut, 'X', sizeof(szOut));
    // A value of zero length comes back as an empty string.
    ASSERT_TRUE(Get("empty", eKoRegString, szOut, sizeof(szOut)));
    EXPECT_STREQ(szOut, "");
}

TEST_F(WinRegistry, NullAndOverLongNamesAreRefused)
{
    const uint32_t nValue = 7;
    uint32_t nOut = 0;
    // A 600-character key part and a 20000-character value name are both too long for the helpers
    // to accept.
    const std::string szLongPart(600, 'k');
    const std::string szLongName(20000, 'v');
    EXPECT_FALSE(KoRobotRegUtils::SetRegVal(nullptr, "x", "v", eKoRegDword, const_cast<uint32_t*>(&nValue), 4));
    EXPECT_FALSE(KoRobotRegUtils::SetRegVal("x", nullptr, "v", eKoRegDword, const_cast<uint32_t*>(&nValue), 4));
    EXPECT_FALSE(Set(nullptr, eKoRegDword, &nValue, 4));
    EXPECT_FALSE(Set(szLongName.c_str(), eKoRegDword, &nValue, 4));
    // With an empty second part the key's length comes from the long first part alone, and it is
    // still refused.
    EXPECT_FALSE(KoRobotRegUtils::SetRegVal(szLongPart.c_str(), "", "v", eKoRegDword,
                                            const_cast<uint32_t*>(&nValue), 4));
    EXPECT_FALSE(Get(nullptr, eKoRegDword, &nOut, 4));
    EXPECT_FALSE(Get("v", eKoRegDword, nullptr, 4));
    EXPECT_FALSE(KoRobotRegUtils::EnableAutoRun(nullptr, "cmd", true));
    EXPECT_FALSE(KoRobotRegUtils::EnableAutoRun("name", nullptr, false));
    EXPECT_FALSE(KoRobotRegUtils::IsEnableAutoRun(nullptr, "cmd"));
    EXPECT_FALSE(KoRobotRegUtils::IsEnableAutoRun("name", nullptr));
}

TEST_F(WinRegistry, AutoRunOnAndOff)
{
    // The Run key exists on a configured system; create it for a fresh prefix.
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", &hKey),
              ERROR_SUCCESS);
    RegCloseKey(hKey);

    const char* szName = m_szAutoRunName.c_str();
    const char* szCommand = "C:\\Robot\\KoRobotDemo.exe --start";
    EXPECT_FALSE(KoRobotRegUtils::IsEnableAutoRun(szName, szCommand));
    ASSERT_TRUE(KoRobotRegUtils::EnableAutoRun(szName, szCommand, true));
    EXPECT_TRUE(KoRobotRegUtils::IsEnableAutoRun(szName, szCommand));
    // The check compares the stored command exactly: a lower-case copy and a command without its
    // argument both count as off.
    EXPECT_FALSE(KoRobotRegUtils::IsEnableAutoRun(szName, "c:\\robot\\korobotdemo.exe --start"));
    EXPECT_FALSE(KoRobotRegUtils::IsEnableAutoRun(szName, "C:\\Robot\\KoRobotDemo.exe"));
    ASSERT_TRUE(KoRobotRegUtils::EnableAutoRun(szName, szCommand, false));
    EXPECT_FALSE(KoRobotRegUtils::IsEnableAutoRun(szName, szCommand));
    // Removing a value that is not there is a failed change.
    EXPECT_FALSE(KoRobotRegUtils::EnableAutoRun(szName, szCommand, false));

    // A command longer than the 250 bytes the check reads is never "on".
    const std::string szLong(300, 'c');
    // The long command is stored; TearDown removes the value again.
    ASSERT_TRUE(KoRobotRegUtils::EnableAutoRun(szName, szLong.c_str(), true));
    EXPECT_FALSE(KoRobotRegUtils::IsEnableAutoRun(szName, szLong.c_str()));
}
