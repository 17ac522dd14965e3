#include <gtest/gtest.h>

#include "KoRobotMovementInnerUtils.h"

// Capability bits and the debug flag are process-wide, so this suite has
// its own executable; every test starts from the values at load.

using namespace KoRobotMovementInnerUtils;

TEST(Capability, VersionLevelsOnlyEverAddBits)
{
    EXPECT_EQ(g_nCapabilityMask.load(), 0u);
    EXPECT_FALSE(IsFloatPID());
    EXPECT_FALSE(HasCapabilityRotator());
    EXPECT_FALSE(IsJoint7());

    ResetJointCapablity(0);
    EXPECT_EQ(g_nCapabilityMask.load(), 0u);

    ResetJointCapablity(1);
    EXPECT_EQ(g_nCapabilityMask.load(), 5u);
    EXPECT_TRUE(IsFloatPID());
    EXPECT_FALSE(HasCapabilityRotator());
    EXPECT_TRUE(IsJoint7());

    ResetJointCapablity(2);
    EXPECT_EQ(g_nCapabilityMask.load(), 7u);
    EXPECT_TRUE(HasCapabilityRotator());

    ResetJointCapablity(0);
    ResetJointCapablity(1);
    EXPECT_EQ(g_nCapabilityMask.load(), 7u);
}

TEST(Capability, AnyLevelAboveOneSetsEveryBit)
{
    ResetJointCapablity(0xFFFFFFFFu);
    EXPECT_EQ(g_nCapabilityMask.load(), 7u);
}

TEST(Capability, DebugModeIsOffAtLoadAndFollowsItsSetter)
{
    EXPECT_FALSE(IsDebugMode());
    SetDebugMode(true);
    EXPECT_TRUE(IsDebugMode());
    SetDebugMode(false);
    EXPECT_FALSE(IsDebugMode());
}
