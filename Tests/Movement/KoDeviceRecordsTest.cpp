// Wire conversions and tables of the device classes that need no controller:
// PID and motor-parameter layouts, report slices, the preset table decoder.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "KoRobotMovementDeviceUtils.h"
#include "KoRobotMovementHandDevice.h"
#include "KoRobotMovementLimbs.h"
#include "KoRobotMovementMotorDebugBase.h"

namespace
{
typedef IKoRobotMovementHandDevice::SKoRobotMovementPresetData SPreset;

// Appends n as two bytes, low byte first. The expected tables and counts are built from this.
void PutU16(std::vector<unsigned char>& vec, uint16_t n)
{
    vec.push_back(static_cast<unsigned char>(n & 0xFF));
    vec.push_back(static_cast<unsigned char>(n >> 8));
}

// One wire entry: count, then that many positions, then the extra value.
void PutPreset(std::vector<unsigned char>& vec, uint16_t nPositions, int16_t sFirst, int16_t sExtra)
{
    PutU16(vec, nPositions);
    for (uint16_t i = 0; i < nPositions; ++i)
        PutU16(vec, static_cast<uint16_t>(sFirst + i));
    PutU16(vec, static_cast<uint16_t>(sExtra));
}
}  // namespace

// The conversion truncates toward zero and keeps the low byte of the integer. So 300 gives 300 -
// 256 = 44, -1 gives 0xFF = 255, -0.9 gives 0, 65793 = 0x10101 gives 1, and -257 gives 255. Values
// far out of range, NaN and both infinities give 0.
TEST(MotorDebugConversion, PIDCoefficientKeepsLowByteOfTruncatedValue)
{
    const float fInf = std::numeric_limits<float>::infinity();
    const struct
    {
        float fValue;
        unsigned char byExpected;
    } cases[] = {
        {12.7f, 12},   {300.0f, 44},  {-1.0f, 255},  {0.0f, 0},     {-0.9f, 0},    {255.99f, 255},
        {256.0f, 0},   {-256.0f, 0},  {-257.0f, 255}, {65793.0f, 1}, {1e30f, 0},    {-1e30f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0}, {fInf, 0},     {-fInf, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.byExpected, CKoRobotMovementMotorDebugBase::PIDCoefficientToByte(c.fValue)) << c.fValue;
}

// Each value i*30 + 0.5, with i up to 8, stays below 256, so each byte is the truncated i*30. The
// flag follows the nine coefficient bytes at index 9.
TEST(MotorDebugConversion, PIDByteLayoutCarriesNineCoefficientsAndFlag)
{
    SKoRobotMovementPIDParamF sParam{};
    for (int i = 0; i < 9; ++i)
        sParam.fParam[i] = static_cast<float>(i * 30 + 0.5);
    sParam.byFlag = 0xA5;
    unsigned char byWire[CKoRobotMovementMotorDebugBase::c_nPIDByteSize] = {};
    CKoRobotMovementMotorDebugBase::PIDToBytes(sParam, byWire);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(static_cast<unsigned char>(i * 30), byWire[i]);
    EXPECT_EQ(0xA5, byWire[9]);

    SKoRobotMovementPIDParamF sBack{};
    // The read-back gives whole numbers: the .5 dropped on the way out does not return.
    CKoRobotMovementMotorDebugBase::PIDFromBytes(byWire, sBack);
    for (int i = 0; i < 9; ++i)
        EXPECT_FLOAT_EQ(static_cast<float>(i * 30), sBack.fParam[i]);
    EXPECT_EQ(0xA5, sBack.byFlag);
}

TEST(MotorDebugConversion, OldMotorLayoutCutsWideFieldTo16Bits)
{
    SKoRobotMovementMotorParam sParam{};
    sParam.byValue0 = 0x11;
    sParam.nValue1 = 70000;
    sParam.byValue5 = 0x55;
    sParam.byValue6 = 0x66;
    sParam.byValue7 = 0x77;
    sParam.wValue8 = 0x8899;
    sParam.byValue10 = 0xAA;
    sParam.byValue11 = 0xBB;
    sParam.fValue12 = 1.5f;

    unsigned char byWire[16];
    // Filling with 0xEE first shows that bytes 1 and 7, which carry no field, are written as 0.
    memset(byWire, 0xEE, sizeof(byWire));
    CKoRobotMovementMotorDebugBase::MotorParamToOldLayout(sParam, byWire);
    // Order: byValue0, a zero byte, the low 16 bits of nValue1 low byte first, byValue5..7, a zero
    // byte, wValue8 low byte first, byValue10, byValue11. The float follows at byte 12.
    const unsigned char byExpected[12] = {0x11, 0x00, 0x70, 0x11, 0x55, 0x66, 0x77, 0x00, 0x99, 0x88, 0xAA, 0xBB};
    EXPECT_EQ(0, memcmp(byExpected, byWire, sizeof(byExpected)));  // 70000 % 65536 = 4464 = 0x1170
    float fValue = 0;
    memcpy(&fValue, byWire + 12, 4);
    EXPECT_FLOAT_EQ(1.5f, fValue);

    SKoRobotMovementMotorParam sBack{};
    // From the old layout nValue1 comes back as the cut 4464, while the byte, 16-bit and float
    // fields come back unchanged.
    CKoRobotMovementMotorDebugBase::MotorParamFromOldLayout(byWire, sBack);
    EXPECT_EQ(4464u, +sBack.nValue1);
    EXPECT_EQ(0x11, sBack.byValue0);
    EXPECT_EQ(0x77, sBack.byValue7);
    EXPECT_EQ(0x8899, +sBack.wValue8);
    EXPECT_EQ(0xBB, sBack.byValue11);
    EXPECT_FLOAT_EQ(1.5f, +sBack.fValue12);
}

// Each case gives a limb type's first record and count, without and with the seven-joint layout.
// The starts are (type - 1) * 6 or (type - 1) * 7 records; for example, type 4 starts at 18 or 21.
TEST(LimbsReportSlice, TablesGiveEachLimbItsRecordsInBothLayouts)
{
    struct SCase
    {
        unsigned char byType;
        bool bJoint7;
        unsigned int nFirst;
        unsigned int nCount;
    };
    const SCase cases[] = {
        {1, false, 0, 6},  {2, false, 6, 6},  {3, false, 12, 2}, {4, false, 18, 2}, {5, false, 24, 0},
        {6, false, 30, 0}, {1, true, 0, 7},   {2, true, 7, 7},   {3, true, 14, 2},  {4, true, 21, 3},
        {5, true, 28, 4},  {6, true, 35, 4},
    };
    // A report long enough for every limb: 39 records of each size.
    for (unsigned int nRecord : {8u, 12u})
    {
        for (const SCase& c : cases)
        {
            // nCount starts at 99, so an empty slice (types 5 and 6 without the capability) has to
            // be written as 0, not left as it was.
            unsigned int nOffset = 0, nCount = 99;
            ASSERT_TRUE(CKoRobotMovementLimbs::GetReportSlice(c.byType, c.bJoint7, 4 + 39 * nRecord, nRecord, nOffset,
                                                              nCount))
                << int(c.byType) << " " << c.bJoint7;
            // The offset skips the 4 leading bytes, then whole records of the size given, 8 or 12.
            EXPECT_EQ(4 + c.nFirst * nRecord, nOffset) << int(c.byType) << " " << c.bJoint7;
            EXPECT_EQ(c.nCount, nCount) << int(c.byType) << " " << c.bJoint7;
        }
    }
}

TEST(LimbsReportSlice, ShortReportServesOnlyLimbsItCovers)
{
    unsigned int nOffset = 0, nCount = 0;
    // 20 joint-position records: arms (0-13) and head (14-15) are in, the waist (21-23) is not.
    const unsigned int nLength = 4 + 20 * 8;
    EXPECT_TRUE(CKoRobotMovementLimbs::GetReportSlice(1, true, nLength, 8, nOffset, nCount));
    EXPECT_TRUE(CKoRobotMovementLimbs::GetReportSlice(3, true, nLength, 8, nOffset, nCount));
    // With the capability the waist spans records 21..23, so it needs 24 records and 20 fall
    // short.
    EXPECT_FALSE(CKoRobotMovementLimbs::GetReportSlice(4, true, nLength, 8, nOffset, nCount));
    // Without the capability the waist ends at record 20: exactly enough.
    EXPECT_TRUE(CKoRobotMovementLimbs::GetReportSlice(4, false, nLength, 8, nOffset, nCount));
    // A partial record does not count.
    EXPECT_FALSE(CKoRobotMovementLimbs::GetReportSlice(4, false, nLength - 1, 8, nOffset, nCount));
    // Fewer than the 4 leading bytes, or a limb type outside the tables.
    EXPECT_FALSE(CKoRobotMovementLimbs::GetReportSlice(1, false, 3, 8, nOffset, nCount));
    EXPECT_FALSE(CKoRobotMovementLimbs::GetReportSlice(7, false, 4 + 60 * 8, 8, nOffset, nCount));
    // A leg without the capability has an empty slice at record 30: a report
    // that ends before it gives that leg nothing.
    EXPECT_FALSE(CKoRobotMovementLimbs::GetReportSlice(6, false, 4 + 29 * 8, 8, nOffset, nCount));
    EXPECT_TRUE(CKoRobotMovementLimbs::GetReportSlice(6, false, 4 + 30 * 8, 8, nOffset, nCount));
    EXPECT_EQ(0u, nCount);
}

TEST(HandPresetTable, DecodesEntriesAndRefusesMalformedTables)
{
    std::vector<unsigned char> vecGood;
    PutU16(vecGood, 2);
    PutPreset(vecGood, 7, 100, -5);
    PutPreset(vecGood, 3, 200, 9);  // fewer positions: the rest read as 0
    std::vector<SPreset> vetOut;
    // The good table: count 2, one entry with 7 positions 100..106 and extra -5, then one with 3
    // positions 200..202 and extra 9.
    ASSERT_EQ(0, CKoRobotMovementHandDevice::ParsePresetTable(vecGood.data(), static_cast<unsigned int>(vecGood.size()),
                                                              vetOut));
    ASSERT_EQ(2u, vetOut.size());
    EXPECT_EQ(100, vetOut[0].sPosition[0]);
    EXPECT_EQ(106, vetOut[0].sPosition[6]);
    EXPECT_EQ(-5, vetOut[0].sExtra);
    EXPECT_EQ(202, vetOut[1].sPosition[2]);
    EXPECT_EQ(0, vetOut[1].sPosition[3]);
    EXPECT_EQ(0, vetOut[1].sPosition[6]);
    EXPECT_EQ(9, vetOut[1].sExtra);

    // Entries are appended to what the vector holds.
    ASSERT_EQ(0, CKoRobotMovementHandDevice::ParsePresetTable(vecGood.data(), static_cast<unsigned int>(vecGood.size()),
                                                              vetOut));
    // Parsing the same table again keeps the first two entries and adds two more.
    EXPECT_EQ(4u, vetOut.size());

    struct SBad
    {
        const char* szWhat;
        std::vector<unsigned char> vecData;
        int nExpected;
        size_t nAppended;
    };
    std::vector<SBad> cases;
    {
        // Each case gives the return value and how many entries were appended before the failure.
        // Entries decoded before an error stay in the vector.
        SBad s{"one byte", {0x01}, -12, 0};
        cases.push_back(s);
    }
    {
        SBad s{"count beyond the data", {}, -12, 1};
        PutU16(s.vecData, 2);
        PutPreset(s.vecData, 7, 1, 1);
        cases.push_back(s);
    }
    {
        SBad s{"entry cut inside its positions", {}, -12, 0};
        PutU16(s.vecData, 1);
        PutPreset(s.vecData, 7, 1, 1);
        // One 7-position entry is 2 + 14 + 2 = 18 bytes, so dropping 3 bytes cuts it inside its
        // positions.
        s.vecData.resize(s.vecData.size() - 3);
        cases.push_back(s);
    }
    {
        SBad s{"eight positions after a good entry", {}, -1, 1};
        PutU16(s.vecData, 2);
        PutPreset(s.vecData, 7, 1, 1);
        PutPreset(s.vecData, 8, 1, 1);
        cases.push_back(s);
    }
    for (const SBad& c : cases)
    {
        std::vector<SPreset> vet;
        EXPECT_EQ(c.nExpected, CKoRobotMovementHandDevice::ParsePresetTable(
                                   c.vecData.data(), static_cast<unsigned int>(c.vecData.size()), vet))
            << c.szWhat;
        EXPECT_EQ(c.nAppended, vet.size()) << c.szWhat;
    }
}

TEST(DeviceText, CopyIsCutToBufferAndAlwaysTerminated)
{
    char szOut[8];
    memset(szOut, 'x', sizeof(szOut));
    // The copy is cut to size - 1 = 7 characters and terminated, giving "0123456".
    KoRobotMovementDeviceUtils::CopyText(szOut, sizeof(szOut), "0123456789");
    EXPECT_STREQ("0123456", szOut);
    // A null source leaves an empty string.
    KoRobotMovementDeviceUtils::CopyText(szOut, sizeof(szOut), nullptr);
    EXPECT_STREQ("", szOut);
    KoRobotMovementDeviceUtils::CopyText(nullptr, 8, "abc");  // no crash
}
