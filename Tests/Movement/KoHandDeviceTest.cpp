// Hands, their fingers and the finger debug interface against the simulated
// controller, with the capability bits off.

#include <limits>

#include "KoDeviceTestSupport.h"
#include "KoRobotMovementHandDevice.h"

namespace
{
typedef IKoRobotMovementHandDevice::SKoRobotMovementPresetData SPreset;

class HandDevice : public CKoDeviceTest
{
protected:
    // Hand 2 and hand 1 are created on the shared executor. The requests below address hand 2 as
    // group 2 and hand 1 as group 1, both as motor 8.
    void SetUp() override
    {
        CKoDeviceTest::SetUp();
        ASSERT_TRUE(CKoRobotMovementHandDevice::CreateInstance(2, m_pExecutor, &m_pLeft));
        ASSERT_TRUE(CKoRobotMovementHandDevice::CreateInstance(1, m_pExecutor, &m_pRight));
    }

    void TearDown() override
    {
        KoRefRelease(&m_pLeft);
        KoRefRelease(&m_pRight);
        CKoDeviceTest::TearDown();
    }

    // Returns the finger at nIndex with a reference the caller releases. GetFinger returns 1 on
    // success. EXPECT_EQ does not stop the test, so callers check the result for null themselves.
    IKoRobotMovementHandFinger* Finger(IKoRobotMovementHandDevice* pHand, int nIndex)
    {
        IKoRobotMovementHandFinger* pFinger = nullptr;
        EXPECT_EQ(1, pHand->GetFinger(nIndex, &pFinger));
        return pFinger;
    }

    IKoRobotMovementHandDevice* m_pLeft = nullptr;
    IKoRobotMovementHandDevice* m_pRight = nullptr;
};

struct SRequestCase
{
    const char* szWhat;
    std::function<void()> fnAction;
    SKoExpectedRequest sExpected;
};

// Joins the bytes of each int16 in order, to build expected payloads.
KoBytes Shorts(std::initializer_list<int16_t> values)
{
    KoBytes out;
    for (int16_t n : values)
        out = KoCat({out, KoLE(n)});
    return out;
}
}  // namespace

TEST_F(HandDevice, HandOperationsSendTheirRegisterBytes)
{
    IKoRobotMovementHandDevice* h = m_pLeft;
    short sPos[7] = {1, 2, 3, 4, 5, 6, -7};
    // Position array payload, 18 bytes: a 4-byte count 7, then the seven shorts.
    const KoBytes byArray = KoCat({KoBytes{7, 0, 0, 0}, Shorts({1, 2, 3, 4, 5, 6, -7})});
    std::vector<SPreset> vetTwo(2);
    for (int i = 0; i < 7; ++i)
    {
        vetTwo[0].sPosition[i] = static_cast<int16_t>(10 + i);
        vetTwo[1].sPosition[i] = static_cast<int16_t>(20 + i);
    }
    vetTwo[0].sExtra = 99;
    vetTwo[1].sExtra = -1;
    // Preset payload: a 16-bit entry count, then for each entry a 16-bit position count, seven
    // positions and the extra, so 2 + 2 * 18 = 38 bytes.
    const KoBytes byTwo = KoCat({Shorts({2, 7, 10, 11, 12, 13, 14, 15, 16, 99, 7, 20, 21, 22, 23, 24, 25, 26, -1})});
    ASSERT_EQ(38u, byTwo.size());
    const KoBytes none;
    // Every hand request goes to motor 8 of the hand's group. EnableCalibZero(true) sends 0. An
    // empty SetPresetData and ClearPresetData both send only the zero count. Reads carry no
    // payload.
    const std::vector<SRequestCase> cases = {
        {"enable", [h] { EXPECT_EQ(0, h->Enable(true)); }, {1, 1, 2, 8, KoLE<int32_t>(1)}},
        {"mark", [h] { EXPECT_EQ(0, h->EnableMark(false)); }, {1, 2005, 2, 8, KoLE<int32_t>(0)}},
        {"positions", [&] { EXPECT_EQ(0, h->SetAbsolutePosition(sPos, true)); }, {1, 2002, 2, 8, byArray}},
        {"thresholds", [&] { EXPECT_EQ(0, h->SetThreadhold(sPos)); }, {1, 2003, 2, 8, byArray}},
        {"clear error", [h] { EXPECT_EQ(0, h->ClearErrorStatus()); }, {1, 19, 2, 8, none}},
        {"home", [h] { EXPECT_EQ(0, h->GoHome()); }, {1, 2004, 2, 8, none}},
        {"stop", [h] { EXPECT_EQ(0, h->EmergencyStop()); }, {1, 9, 2, 8, none}},
        {"open loop", [h] { EXPECT_EQ(0, h->SetOpenLoopControl(0.25f)); }, {1, 21, 2, 8, KoLE(0.25f)}},
        {"calib zero on", [h] { EXPECT_EQ(0, h->EnableCalibZero(true)); }, {1, 20, 2, 8, KoLE<int32_t>(0)}},
        {"two presets", [&] { EXPECT_EQ(0, h->SetPresetData(vetTwo)); }, {1, 2100, 2, 8, byTwo}},
        {"no presets", [h] { EXPECT_EQ(0, h->SetPresetData({})); }, {1, 2100, 2, 8, KoBytes{0, 0}}},
        {"clear presets", [h] { EXPECT_EQ(0, h->ClearPresetData()); }, {1, 2100, 2, 8, KoBytes{0, 0}}},
        {"is enable", [h] { h->IsEnable(nullptr); }, {2, 1, 2, 8, none}},
        {"is mark", [h] { h->IsEnableMark(nullptr); }, {2, 2005, 2, 8, none}},
        {"status", [h] { h->GetStatus(nullptr); }, {2, 7, 2, 8, none}},
        {"get open loop", [h] { h->GetOpenLoopControl(nullptr); }, {2, 21, 2, 8, none}},
        {"get positions", [&] { h->GetAbsolutePosition(sPos); }, {2, 2002, 2, 8, none}},
        {"get thresholds", [&] { h->GetThreadhold(sPos); }, {2, 2003, 2, 8, none}},
        {"get presets", [h] { std::vector<SPreset> v; h->GetPresetData(v); }, {2, 2100, 2, 8, none}},
        {"version", [h] { char sz[64]; h->GetVersion(sz); }, {2, 8, 2, 8, none}},
        {"right hand", [this] { EXPECT_EQ(0, m_pRight->Enable(false)); }, {1, 1, 1, 8, KoLE<int32_t>(0)}},
    };
    for (const SRequestCase& c : cases)
        EXPECT_TRUE(SendsExactly(c.fnAction, c.sExpected)) << c.szWhat;
}

TEST_F(HandDevice, FingerOperationsCarryTheFingerIdPrefix)
{
    // The prefix byte in each payload is the finger index plus one.
    IKoRobotMovementHandFinger* f = Finger(m_pLeft, 2);  // finger id 3
    IKoRobotMovementHandFinger* g = Finger(m_pLeft, 6);  // finger id 7
    ASSERT_NE(nullptr, f);
    ASSERT_NE(nullptr, g);
    const KoBytes p3{3};
    // Enable/go home, speed/emergency stop and clear error/minimum limit share
    // registers; only the payload tells them apart.
    const std::vector<SRequestCase> cases = {
        {"speed", [f] { EXPECT_EQ(0, f->SetSpeed(12.5)); }, {1, 2019, 2, 8, KoCat({p3, KoLE(12.5)})}},
        {"stop", [f] { EXPECT_EQ(0, f->EmergencyStop()); }, {1, 2019, 2, 8, p3}},
        {"enable", [f] { EXPECT_EQ(0, f->Enable(true)); }, {1, 2018, 2, 8, KoCat({p3, KoLE<int32_t>(1)})}},
        {"home", [f] { EXPECT_EQ(0, f->GoHome()); }, {1, 2018, 2, 8, p3}},
        {"clear error", [f] { EXPECT_EQ(0, f->ClearErrorStatus()); }, {1, 2014, 2, 8, p3}},
        {"accelerate", [f] { EXPECT_EQ(0, f->SetAccelerate(3.0)); }, {1, 2008, 2, 8, KoCat({p3, KoLE(3.0)})}},
        {"decelerate", [f] { EXPECT_EQ(0, f->SetDecelerate(4.0)); }, {1, 2009, 2, 8, KoCat({p3, KoLE(4.0)})}},
        {"calib zero off", [f] { EXPECT_EQ(0, f->EnableCalibZero(false)); },
         {1, 2013, 2, 8, KoCat({p3, KoLE<int32_t>(1)})}},
        {"relative", [f] { EXPECT_EQ(0, f->SetRelativePosition(-1.0)); }, {1, 2016, 2, 8, KoCat({p3, KoLE(-1.0)})}},
        {"absolute", [f] { EXPECT_EQ(0, f->SetAbsolutePosition(9.0)); }, {1, 2017, 2, 8, KoCat({p3, KoLE(9.0)})}},
        {"open loop", [f] { EXPECT_EQ(0, f->SetOpenLoopControl(2.0f)); }, {1, 2020, 2, 8, KoCat({p3, KoLE(2.0f)})}},
        {"brake", [f] { EXPECT_EQ(0, f->EnableBrake(false)); }, {1, 2021, 2, 8, KoCat({p3, KoLE<int32_t>(0)})}},
        {"is enable", [g] { g->IsEnable(nullptr); }, {2, 2018, 2, 8, KoBytes{7}}},
        {"status", [f] { f->GetStatus(nullptr); }, {2, 2015, 2, 8, p3}},
        {"get absolute", [f] { f->GetAbsolutePosition(nullptr); }, {2, 2017, 2, 8, p3}},
        {"get speed", [f] { f->GetSpeed(nullptr); }, {2, 2019, 2, 8, p3}},
        {"get accelerate", [f] { f->GetAccelerate(nullptr); }, {2, 2008, 2, 8, p3}},
        {"get decelerate", [f] { f->GetDecelerate(nullptr); }, {2, 2009, 2, 8, p3}},
        {"get open loop", [f] { f->GetOpenLoopControl(nullptr); }, {2, 2020, 2, 8, p3}},
        {"is brake", [f] { f->IsEnableBrake(nullptr); }, {2, 2021, 2, 8, p3}},
        {"version", [f] { char sz[64]; f->GetVersion(sz); }, {2, 2016, 2, 8, p3}},
    };
    // As with the hand, the finger's EnableCalibZero(false) sends 1, the inverse of the argument.
    for (const SRequestCase& c : cases)
        EXPECT_TRUE(SendsExactly(c.fnAction, c.sExpected)) << c.szWhat;

    // The shared registers keep their values: a go home or stop stores nothing.
    m_sim.ClearFrames();
    // Enable(true) was kept through GoHome on the same register, and speed 12.5 through
    // EmergencyStop. A relative move of -1.5 from the stored absolute 9.0 gives 7.5.
    EXPECT_TRUE(f->IsEnable(nullptr));
    int nCode = 1;
    EXPECT_DOUBLE_EQ(12.5, f->GetSpeed(&nCode));
    EXPECT_EQ(0, nCode);
    ASSERT_EQ(0, f->SetRelativePosition(-1.5));
    EXPECT_DOUBLE_EQ(7.5, f->GetAbsolutePosition(&nCode));
    KoRefRelease(&f);
    KoRefRelease(&g);
}

TEST_F(HandDevice, NamesTypesAndFingerIndexes)
{
    char szName[256];
    m_pLeft->GetName(szName);
    EXPECT_STREQ("左手", szName);
    m_pRight->GetName(szName);
    EXPECT_STREQ("右手", szName);
    // The hand has 7 fingers, so valid indexes run from 0 to 6.
    EXPECT_EQ(2, m_pLeft->GetHandType());
    EXPECT_EQ(3, m_pLeft->GetDeviceType());
    EXPECT_EQ(7, m_pLeft->GetFingerCount());

    // The out pointer is first set to a marker value, so the check below can show that indexes 7
    // and -1 leave it unwritten. A null out pointer gives -16.
    IKoRobotMovementHandFinger* pFinger = reinterpret_cast<IKoRobotMovementHandFinger*>(this);
    EXPECT_EQ(-20, m_pLeft->GetFinger(7, &pFinger));
    EXPECT_EQ(-20, m_pLeft->GetFinger(-1, &pFinger));
    EXPECT_EQ(reinterpret_cast<IKoRobotMovementHandFinger*>(this), pFinger);  // untouched
    EXPECT_EQ(-16, m_pLeft->GetFinger(0, nullptr));

    IKoRobotMovementHandFinger* pThumb = Finger(m_pLeft, 0);
    ASSERT_NE(nullptr, pThumb);
    pThumb->GetName(szName);
    EXPECT_STREQ("拇指弯曲", szName);
    // A finger reports device type 4, joint type 0 and no parent.
    EXPECT_EQ(4, pThumb->GetDeviceType());
    EXPECT_EQ(0, pThumb->GetRobotJointType());
    EXPECT_EQ(nullptr, pThumb->GetParent());
    IKoRobotMovementHandFinger* pSwing = Finger(m_pLeft, 5);
    pSwing->GetName(szName);
    EXPECT_STREQ("拇指侧摆", szName);
    KoRefRelease(&pThumb);
    KoRefRelease(&pSwing);
}

TEST_F(HandDevice, PositionArraysAreCheckedForLengthAndNull)
{
    short sSet[7] = {100, 200, 300, 400, 500, 600, 700};
    // Without waiting the write still goes out; the waiting one returns after the answer.
    EXPECT_EQ(0, m_pLeft->SetAbsolutePosition(sSet, false));
    ASSERT_EQ(0, m_pLeft->SetAbsolutePosition(sSet, true));
    short sGet[7] = {};
    EXPECT_EQ(0, m_pLeft->GetAbsolutePosition(sGet));
    EXPECT_EQ(0, memcmp(sSet, sGet, sizeof(sSet)));

    // A 12-byte answer is an error and leaves the array as it was.
    m_sim.AddRule(SKoSimRule::For(2, 2002).SkipHandler().Payload(KoBytes(12, 0x11)).Once());
    short sKeep[7] = {1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(-12, m_pLeft->GetAbsolutePosition(sKeep));
    for (short s : sKeep)
        EXPECT_EQ(1, s);
    // An empty answer for the thresholds is likewise -12.
    m_sim.AddRule(SKoSimRule::For(2, 2003).SkipHandler().Payload(KoBytes()).Once());
    EXPECT_EQ(-12, m_pLeft->GetThreadhold(sKeep));

    m_sim.ClearFrames();
    // Null arrays are refused with -16 before anything is sent, as the empty request list
    // confirms.
    EXPECT_EQ(-16, m_pLeft->SetAbsolutePosition(nullptr, true));
    EXPECT_EQ(-16, m_pLeft->GetAbsolutePosition(nullptr));
    EXPECT_EQ(-16, m_pLeft->SetThreadhold(nullptr));
    EXPECT_EQ(-16, m_pLeft->GetThreadhold(nullptr));
    EXPECT_TRUE(Requests().empty());
}

TEST_F(HandDevice, PresetTableRoundTripsAndMalformedTablesAreErrors)
{
    std::vector<SPreset> vetSet(3);
    for (int n = 0; n < 3; ++n)
    {
        for (int i = 0; i < 7; ++i)
            vetSet[n].sPosition[i] = static_cast<int16_t>(n * 100 + i);
        vetSet[n].sExtra = static_cast<int16_t>(-n);
    }
    ASSERT_EQ(0, m_pRight->SetPresetData(vetSet));
    // vetGet starts with one default entry, so the three read back follow it from index 1.
    std::vector<SPreset> vetGet(1);  // entries are appended
    EXPECT_EQ(0, m_pRight->GetPresetData(vetGet));
    ASSERT_EQ(4u, vetGet.size());
    EXPECT_EQ(0, memcmp(vetSet.data(), vetGet.data() + 1, 3 * sizeof(SPreset)));

    // An entry with eight positions: -1, the entry before it kept.
    KoBytes byBad = Shorts({2, 7, 1, 2, 3, 4, 5, 6, 7, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0});
    // In this table the first entry has 7 positions and the second claims 8.
    m_sim.AddRule(SKoSimRule::For(2, 2100).SkipHandler().Payload(byBad).Once());
    std::vector<SPreset> vetBad;
    EXPECT_EQ(-1, m_pRight->GetPresetData(vetBad));
    EXPECT_EQ(1u, vetBad.size());
    // A table cut inside an entry: -12, nothing of the cut entry.
    byBad = Shorts({1, 7, 1, 2, 3});
    m_sim.AddRule(SKoSimRule::For(2, 2100).SkipHandler().Payload(byBad).Once());
    vetBad.clear();
    EXPECT_EQ(-12, m_pRight->GetPresetData(vetBad));
    EXPECT_TRUE(vetBad.empty());

    // More entries than the 16-bit count can say are refused, nothing sent.
    m_sim.ClearFrames();
    // 0x10000 entries cannot be stated in the 16-bit count, so the write returns -18 with no
    // request. 0xFFFF fits, with a payload of 2 + 18 * 65535 = 1179632 bytes.
    std::vector<SPreset> vetHuge(0x10000);
    EXPECT_EQ(-18, m_pRight->SetPresetData(vetHuge));
    EXPECT_TRUE(Requests().empty());
    vetHuge.resize(0xFFFF);
    EXPECT_EQ(0, m_pRight->SetPresetData(vetHuge));
    ASSERT_EQ(1u, Requests().size());
    EXPECT_EQ(2u + 18u * 0xFFFF, Requests()[0].sFrame.vecPayload.size());
}

TEST_F(HandDevice, FingerDebugInterfaceUsesFingerRegistersWithPrefix)
{
    IKoRobotMovementHandFinger* pFinger = Finger(m_pRight, 1);  // finger id 2
    ASSERT_NE(nullptr, pFinger);
    m_sim.ClearFrames();
    IKoRobotMovementMotorDebugInterface* pDebug = nullptr;
    // Querying the debug interface reads four finger registers in the order 2007, 2011, 2010,
    // 2006, each with only the id prefix 2.
    pFinger->QueryMotorDebugInterface(&pDebug);
    ASSERT_NE(nullptr, pDebug);
    std::vector<uint16_t> vecRegs;
    for (const SKoSimReceived& s : Requests())
    {
        vecRegs.push_back(s.sFrame.nSubCmd);
        EXPECT_EQ(KoBytes{2}, s.sFrame.vecPayload);
        EXPECT_EQ(1, s.sFrame.nGroup);
        EXPECT_EQ(8, s.sFrame.nMotor);
    }
    EXPECT_EQ((std::vector<uint16_t>{2007, 2011, 2010, 2006}), vecRegs);
    IKoRobotMovementMotorDebugInterface* pSame = nullptr;
    // A second query returns the same object with a reference of its own.
    pFinger->QueryMotorDebugInterface(&pSame);
    EXPECT_EQ(pDebug, pSame);
    KoRefRelease(&pSame);

    // The maximum limit: read the position (2017), write it to 2015, read the limits (2006).
    ASSERT_EQ(0, pFinger->SetAbsolutePosition(44.0));
    m_sim.ClearFrames();
    // SetMaxLimit takes the current position, 44.0 from the move above, writes it to 2015 and
    // reads the limits back, so dMax becomes 44.0.
    EXPECT_EQ(0, pDebug->SetMaxLimit());
    std::vector<SKoSimReceived> vec = Requests();
    ASSERT_EQ(3u, vec.size());
    EXPECT_EQ(2017, vec[0].sFrame.nSubCmd);
    EXPECT_EQ(2015, vec[1].sFrame.nSubCmd);
    EXPECT_EQ(KoCat({KoBytes{2}, KoLE(44.0)}), vec[1].sFrame.vecPayload);
    EXPECT_EQ(2006, vec[2].sFrame.nSubCmd);
    SKoRobotMovementRangeD sRange{};
    pDebug->GetLimitRange(sRange);
    EXPECT_DOUBLE_EQ(44.0, sRange.dMax);
    // The status register it shares was not overwritten by the limit.
    m_sim.SetRegisterValue<int32_t>(1, 8, 2015, 6, 2);
    // 2015 is also the status register. The simulator now holds 6 there, and GetStatus returns it,
    // so the earlier limit write did not replace the status value.
    EXPECT_EQ(6, pFinger->GetStatus(nullptr));

    m_sim.ClearFrames();
    // SetZero writes 2012 with only the prefix, then rereads 2006. The zero position becomes the
    // current 44.0.
    EXPECT_EQ(0, pDebug->SetZero());
    vec = Requests();
    ASSERT_EQ(2u, vec.size());
    EXPECT_EQ(2012, vec[0].sFrame.nSubCmd);
    EXPECT_EQ(KoBytes{2}, vec[0].sFrame.vecPayload);
    EXPECT_EQ(2006, vec[1].sFrame.nSubCmd);
    EXPECT_DOUBLE_EQ(44.0, pDebug->GetZeroPos());

    SKoRobotMovementPIDParamF sPID{};
    sPID.fParam[8] = 513.0f;
    sPID.byFlag = 1;
    // Without the capability bits the PID goes out as bytes: prefix 2, nine coefficient bytes with
    // 513 turned into 513 - 512 = 1 in the last, then flag 1.
    EXPECT_TRUE(SendsExactly([&] { EXPECT_EQ(0, pDebug->SetPID(sPID)); },
                             {1, 2007, 1, 8, KoBytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}}));

    // Limits: a read-back off by 2e-7 is a mismatch, by 1e-8 it is not.
    m_sim.SetRegister(1, 8, 2006, KoCat({KoLE(-1.0), KoLE(1.0 + 2e-7), KoLE(44.0)}), 2);
    // The stored limits are min -1.0, max 1.0 + 2e-7 and zero 44.0. The rule skips the handler for
    // the next write to 2006, so the read-back after SetLimitRange returns the stored values, not
    // what was sent. A difference of 2e-7 gives -17; with 1e-8 the next call returns 0.
    m_sim.AddRule(SKoSimRule::For(1, 2006).SkipHandler().Once());
    EXPECT_EQ(-17, pDebug->SetLimitRange({-1.0, 1.0}));
    m_sim.SetRegister(1, 8, 2006, KoCat({KoLE(-1.0), KoLE(1.0 + 1e-8), KoLE(44.0)}), 2);
    m_sim.AddRule(SKoSimRule::For(1, 2006).SkipHandler().Once());
    EXPECT_EQ(0, pDebug->SetLimitRange({-1.0, 1.0}));

    // Properties: limits from the debug interface, no motor type for a finger.
    SKoRobotMovementMotorProperties sProp = pFinger->GetProperties();
    // A finger has no motor type, and its limit range is the one the debug interface read last,
    // min -1.0.
    EXPECT_EQ(IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_None, sProp.eMotorType);
    EXPECT_DOUBLE_EQ(-1.0, sProp.sLimitRange.dMin);
    KoRefRelease(&pDebug);
    KoRefRelease(&pFinger);
}

TEST_F(HandDevice, ReadsReturnDefaultsAndCodeWhenConnectionIsBroken)
{
    IKoRobotMovementHandFinger* pFinger = Finger(m_pLeft, 0);
    ASSERT_NE(nullptr, pFinger);
    // After the break, reads return defaults with -7 in the code. Arrays and vectors stay
    // untouched, Enable returns -7, and the version buffer becomes empty.
    ASSERT_NO_FATAL_FAILURE(BreakConnection());
    int nCode = 0;
    EXPECT_EQ(-1, m_pLeft->GetStatus(&nCode));
    EXPECT_EQ(-7, nCode);
    nCode = 0;
    EXPECT_FALSE(m_pLeft->IsEnable(&nCode));
    EXPECT_EQ(-7, nCode);
    nCode = 0;
    EXPECT_FALSE(m_pLeft->IsEnableMark(&nCode));
    EXPECT_EQ(-7, nCode);
    nCode = 0;
    EXPECT_FLOAT_EQ(0.0f, m_pLeft->GetOpenLoopControl(&nCode));
    EXPECT_EQ(-7, nCode);
    short sKeep[7] = {5, 5, 5, 5, 5, 5, 5};
    EXPECT_EQ(-7, m_pLeft->GetAbsolutePosition(sKeep));
    EXPECT_EQ(5, sKeep[6]);
    std::vector<SPreset> vet;
    EXPECT_EQ(-7, m_pLeft->GetPresetData(vet));
    EXPECT_TRUE(vet.empty());
    nCode = 0;
    EXPECT_EQ(-1, pFinger->GetStatus(&nCode));
    EXPECT_EQ(-7, nCode);
    nCode = 0;
    EXPECT_DOUBLE_EQ(0.0, pFinger->GetSpeed(&nCode));
    EXPECT_EQ(-7, nCode);
    EXPECT_EQ(-7, pFinger->Enable(true));
    char szVersion[64] = "old";
    pFinger->GetVersion(szVersion);
    EXPECT_STREQ("", szVersion);
    KoRefRelease(&pFinger);
}

TEST_F(HandDevice, VersionIsReadOnceUntilUpdated)
{
    // The hand's version is on register 8 and the finger's on 2016. The finger answer carries no
    // terminator, yet it comes out as "F4".
    m_sim.SetRegister(2, 8, 8, KoBytes{'H', '2', 0});
    IKoRobotMovementHandFinger* pFinger = Finger(m_pLeft, 3);
    m_sim.SetRegister(2, 8, 2016, KoBytes{'F', '4'}, 4);  // no terminator in the answer
    char sz[64];
    m_sim.ClearFrames();
    m_pLeft->GetVersion(sz);
    EXPECT_STREQ("H2", sz);
    pFinger->GetVersion(sz);
    EXPECT_STREQ("F4", sz);
    m_pLeft->GetVersion(sz);
    pFinger->GetVersion(sz);
    // Four GetVersion calls send two requests: each object reads its version once and then answers
    // from what it holds.
    EXPECT_EQ(2u, Requests().size());
    m_sim.SetRegister(2, 8, 8, KoBytes(80, 'h'));
    // UpdateDevInfo rereads the version, and the 80-byte answer is cut to 63 characters plus the
    // terminator.
    m_pLeft->UpdateDevInfo();
    m_pLeft->GetVersion(sz);
    EXPECT_EQ(std::string(63, 'h'), std::string(sz));
    // Null buffers are accepted and only have to return.
    m_pLeft->GetVersion(nullptr);
    m_pLeft->GetName(nullptr);
    KoRefRelease(&pFinger);
}

TEST_F(HandDevice, ReleasingHandReleasesFingersAndTheirDebugInterfaces)
{
    IKoRobotMovementHandFinger* pFinger = Finger(m_pLeft, 4);
    IKoRobotMovementMotorDebugInterface* pDebug = nullptr;
    pFinger->QueryMotorDebugInterface(&pDebug);
    ASSERT_NE(nullptr, pDebug);
    KoRefRelease(&pDebug);
    KoRefRelease(&m_pLeft);
    KoRefRelease(&m_pRight);
    // The held finger (and its debug interface) keeps the executor.
    EXPECT_EQ(2u, ExecutorHolders());
    // With both hands released, the test holds only the finger, yet two references remain on the
    // executor, and the finger still sends requests.
    EXPECT_EQ(0, pFinger->Enable(true));
    KoRefRelease(&pFinger);
    EXPECT_EQ(0u, ExecutorHolders());

    IKoRobotMovementHandDevice* pHand = nullptr;
    // A null executor fails and leaves pHand null.
    EXPECT_FALSE(CKoRobotMovementHandDevice::CreateInstance(1, nullptr, &pHand));
    EXPECT_EQ(nullptr, pHand);
}
