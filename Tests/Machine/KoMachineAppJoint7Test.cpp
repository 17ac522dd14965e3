#include <gtest/gtest.h>

#include <vector>

#include "KoMachineTestSupport.h"

// The machine application against a controller that reports a version
// code: the seven-joint capability is on in this process (it is never
// switched off again, hence an executable of its own) and finger values go
// in tenths.

using namespace KoMachineTest;

namespace
{

class MachineAppJoint7 : public CMachineFixture
{
protected:
    MachineAppJoint7() : CMachineFixture(2) {}
};

}  // namespace

TEST_F(MachineAppJoint7, ReportsCarrySevenArmJointsAndTheLegsInRadiansAndMetres)
{
    StartApp();
    m_pApp->RegisterCB(&m_recorder);
    ASSERT_TRUE(m_sim.Push(4, 3, 0, 0, JointReport(39)));

    std::vector<SReport> vetReports;
    ASSERT_TRUE(m_recorder.WaitForTypes({1, 2, 3, 4, 5, 6}, vetReports));
    const size_t nOffset[7] = {0, 0, 7, 14, 21, 28, 35};
    const size_t nCount[7] = {0, 7, 7, 2, 3, 4, 4};
    // The waist's third joint is linear: millimetres to metres.
    ExpectReportsConverted(vetReports, nOffset, nCount);
}

TEST_F(MachineAppJoint7, FingerValuesGoInTenthsWithAVersionCode)
{
    StartApp();
    struct SCase
    {
        double dValues[7];
        int16_t sPositions[7];
    } const sCases[] = {
        {{12.34, -12.34, 0, 0.09, 180, -0.05, 99.99}, {123, -123, 0, 0, 1800, 0, 999}},
        // Outside the 16-bit range the value holds at the end instead of wrapping.
        {{4000, -4000, 1e300, -1e300, 3276.7, -3276.8, 0}, {32767, -32768, 32767, -32768, 32767, -32768, 0}},
    };
    for (const SCase& sCase : sCases)
    {
        double dValues[7];
        std::copy(sCase.dValues, sCase.dValues + 7, dValues);
        ASSERT_EQ(m_pApp->SetFingerPos(true, dValues, true), 0);
        std::vector<uint8_t> byData;
        ASSERT_TRUE(LastWrite(2002, 2, 8, byData));
        ASSERT_EQ(byData.size(), 18u);
        EXPECT_EQ(I32At(byData, 0), 7);
        EXPECT_EQ(I16s(byData, 4, 7), std::vector<int16_t>(sCase.sPositions, sCase.sPositions + 7));
    }

    const int16_t sRead[7] = {123, -123, 0, 5, 1800, -32768, 32767};
    ASSERT_TRUE(m_sim.SetRegister(2, 8, 2002, Bytes(sRead, sizeof(sRead))));
    double dValues[7] = {-1, -1, -1, -1, -1, -1, -1};
    ASSERT_EQ(m_pApp->GetFingerPos(true, dValues), 0);
    for (int i = 0; i < 7; ++i)
        EXPECT_DOUBLE_EQ(dValues[i], sRead[i] / 10.0) << "finger value " << i;

    // A failed read leaves the caller's values alone and passes the code on.
    m_sim.AddRule(SKoSimRule::For(2, 2002, 2, 8).Result(-19).Once());
    double dUntouched[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(m_pApp->GetFingerPos(true, dUntouched), -19);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(dUntouched[i], i + 1.0);
}
