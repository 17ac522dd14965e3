// Wide text goes to the OEM code page. The suite runs with wine's Chinese
// locale, where the ANSI and OEM code pages are both GBK (936).

#include <gtest/gtest.h>

#include <windows.h>

#include "KoRobotStringUtils.h"

TEST(WinCodePage, WideTextConvertsToTheOemCodePage)
{
    ASSERT_EQ(GetOEMCP(), 936u) << "the suite expects the GBK code page";
    EXPECT_EQ("\xc4\xe3\xba\xc3 arm", KoRobotStringUtils::WStringToString(L"\u4f60\u597d arm"));
    // A character GBK lacks becomes the default character; the rest stays.
    EXPECT_EQ("a?b", KoRobotStringUtils::WStringToString(L"a\u0e01b"));
    EXPECT_EQ("", KoRobotStringUtils::WStringToString(nullptr));
    EXPECT_EQ("", KoRobotStringUtils::WStringToString(L""));

    // The ANSI conversions round-trip through the same code page.
    EXPECT_EQ("\xe4\xbd\xa0\xe5\xa5\xbd", KoRobotStringUtils::GbkToUtf8("\xc4\xe3\xba\xc3"));
    EXPECT_EQ("\xc4\xe3\xba\xc3", KoRobotStringUtils::UtfToGbk("\xe4\xbd\xa0\xe5\xa5\xbd"));
}
