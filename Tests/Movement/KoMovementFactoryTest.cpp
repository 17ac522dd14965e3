/*
 * Tests how the movement factory counts references and answers lookups, using fake devices whose
 * reference count can be read. SDevices builds one fake per limb slot from 1 up, plus an update, a
 * control and two hands, each holding a single reference. Its CreateFactory passes them all to
 * CKoRobotMovementFactory::CreateInstance. A count of 2 therefore means the factory took one
 * reference, and 3 means a query handed one out. The tests check that each device is taken once
 * and released on destruction, that queried references outlive the factory, that out-of-range
 * types and null out-pointers answer false, and that null tables give a factory whose queries find
 * nothing.
 */
#include <gtest/gtest.h>

#include <vector>

#include "IKoRobotMovementControlDevice.h"
#include "IKoRobotMovementHandDevice.h"
#include "IKoRobotMovementLimbs.h"
#include "IKoRobotMovementUpdate.h"
#include "KoRobotMovementFactory.h"

// The factory only holds and hands out references; small stand-ins with a
// readable count show exactly what it takes and gives.

namespace
{

// Exposes the atomic m_nRefCount inherited from the interface base. A test can then read the count
// without calling AddRef and Release, which would disturb what it checks.
template <typename TBase>
class TCounted : public TBase
{
public:
    uint32_t Count() const { return this->m_nRefCount.load(); }
};

// Reports the type it was built with, so a query result can be matched to its table slot. Every
// other method is an inert stub.
class CFakeLimbs : public TCounted<IKoRobotMovementLimbs>
{
public:
    explicit CFakeLimbs(unsigned char byType) : m_byType(byType) {}
    unsigned char GetLimbsType() override { return m_byType; }
    void RegisterListener(IKoRobotMovementLimbsDataListener*) override {}
    void UnRegisterListener(IKoRobotMovementLimbsDataListener*) override {}
    int Enable(bool) override { return 0; }
    bool IsEnable(int*) override { return false; }
    int GetJointCount() override { return 0; }
    int GetJoint(unsigned char, IKoRobotMovementJoint**) override { return -1; }
    int SetPositionType(bool) override { return 0; }
    void EnableWaitPVTEndSignal(bool) override {}
    bool IsEnableWaitPVTEndSignal() override { return false; }
    int BeginSendPVData(int) override { return 0; }
    int SendPVData(unsigned long long, SKoRobotMovementPVA*, unsigned int) override { return 0; }
    int EndSendPVData() override { return 0; }
    int EmergencyStop() override { return 0; }

private:
    unsigned char m_byType;
};

class CFakeUpdate : public TCounted<IKoRobotMovementUpdate>
{
public:
    int AttachDeivce(IKoRobotMovementDevice*) override { return 0; }
    int DetachDevice() override { return 0; }
    int Update(unsigned int, const char*, IKoRobotMovementUpdateMsgNotify*) override { return 0; }
};

class CFakeControl : public TCounted<IKoRobotMovementControlDevice>
{
public:
    void GetVersion(char*) override {}
    void UpdateDevInfo() override {}
    int GetStatus(int*) override { return 0; }
    int GetVersionCode() const override { return 0; }
    int SetCallBackInterval(unsigned int) override { return 0; }
    int GetCallBackInterval(int*) override { return 0; }
    int SetDebugCode(unsigned int) override { return 0; }
    bool QueryDebugInterface(IKoRobotMovementControlDebugInterface**) override { return false; }
};

// GetFingerCount answers 7, so a call made through a reference kept after the factory is gone can
// be seen to reach this object.
class CFakeHand : public TCounted<IKoRobotMovementHandDevice>
{
public:
    explicit CFakeHand(unsigned char byType) : m_byType(byType) {}
    void GetVersion(char*) override {}
    void UpdateDevInfo() override {}
    int GetStatus(int*) override { return 0; }
    unsigned char GetHandType() const override { return m_byType; }
    void GetName(char*) override {}
    int Enable(bool) override { return 0; }
    bool IsEnable(int*) override { return false; }
    int GetFingerCount() override { return 7; }
    int GetFinger(int, IKoRobotMovementHandFinger**) override { return 0; }
    int EnableMark(bool) override { return 0; }
    bool IsEnableMark(int*) override { return false; }
    int SetAbsolutePosition(short*, bool) override { return 0; }
    int GetAbsolutePosition(short*) override { return 0; }
    int SetThreadhold(short*) override { return 0; }
    int GetThreadhold(short*) override { return 0; }
    int ClearErrorStatus() override { return 0; }
    int GoHome() override { return 0; }
    int EmergencyStop() override { return 0; }
    int SetOpenLoopControl(float) override { return 0; }
    float GetOpenLoopControl(int*) override { return 0.0f; }
    int EnableCalibZero(bool) override { return 0; }
    int SetPresetData(const std::vector<SKoRobotMovementPresetData>&) override { return 0; }
    int GetPresetData(std::vector<SKoRobotMovementPresetData>&) override { return 0; }
    int ClearPresetData() override { return 0; }

private:
    unsigned char m_byType;
};

// The devices as the application holds them, one reference each.
struct SDevices
{
    // Slot 0 stays null here. The constructor fills only slots 1 and up, matching the limb types
    // the tests query.
    CFakeLimbs* pLimbs[KO_FACTORY_LIMBS_COUNT] = {};
    // Each object starts with the single reference that the destructor gives back. After the
    // factory releases its own, the tests expect a count of 1.
    CFakeUpdate* pUpdate = KO_NEW CFakeUpdate();
    CFakeControl* pControl = KO_NEW CFakeControl();
    CFakeHand* pHand1 = KO_NEW CFakeHand(1);
    CFakeHand* pHand2 = KO_NEW CFakeHand(2);

    SDevices()
    {
        for (unsigned char i = 1; i < KO_FACTORY_LIMBS_COUNT; ++i)
            pLimbs[i] = KO_NEW CFakeLimbs(i);
    }
    ~SDevices()
    {
        for (auto*& p : pLimbs)
            KoRefRelease(&p);
        KoRefRelease(&pUpdate);
        KoRefRelease(&pControl);
        KoRefRelease(&pHand1);
        KoRefRelease(&pHand2);
    }

    IKoRobotMovementFactory* CreateFactory(CFakeLimbs* pSlotZero = nullptr)
    {
        // Only element 0 comes from the argument. The rest are zero-initialized and then filled
        // from the fixture's limbs, so slot 0 is null unless a test passes a limb for it.
        IKoRobotMovementLimbs* pTable[KO_FACTORY_LIMBS_COUNT] = {pSlotZero};
        for (unsigned int i = 1; i < KO_FACTORY_LIMBS_COUNT; ++i)
            pTable[i] = pLimbs[i];
        // Hand 1 goes in the first entry and hand 2 in the second, matching the types 1 and 2 that
        // QueryHandDevice is asked for.
        IKoRobotMovementHandDevice* pHands[KO_FACTORY_HAND_COUNT] = {pHand1, pHand2};
        IKoRobotMovementFactory* pFactory = nullptr;
        // EXPECT rather than ASSERT, since a gtest ASSERT cannot be used in a function that
        // returns a value. On failure nullptr comes back and the caller's ASSERT_NE stops the
        // test.
        EXPECT_TRUE(CKoRobotMovementFactory::CreateInstance(pUpdate, pTable, pControl, pHands, &pFactory));
        return pFactory;
    }
};

}  // namespace

TEST(MovementFactory, HoldsOneReferenceOnEachDeviceAndReleasesThemAll)
{
    SDevices devices;
    CFakeLimbs* pSlotZero = KO_NEW CFakeLimbs(0);
    IKoRobotMovementFactory* pFactory = devices.CreateFactory(pSlotZero);
    ASSERT_NE(pFactory, nullptr);

    // Count 2 is the reference SDevices holds plus the one the factory took.
    for (unsigned int i = 1; i < KO_FACTORY_LIMBS_COUNT; ++i)
        EXPECT_EQ(devices.pLimbs[i]->Count(), 2u) << "limb " << i;
    // The slot-0 limb keeps its single reference, so the factory ignores table entry 0 even when
    // it holds an object.
    EXPECT_EQ(pSlotZero->Count(), 1u) << "slot 0 is no limb and is not taken";
    EXPECT_EQ(devices.pUpdate->Count(), 2u);
    EXPECT_EQ(devices.pControl->Count(), 2u);
    EXPECT_EQ(devices.pHand1->Count(), 2u);
    EXPECT_EQ(devices.pHand2->Count(), 2u);

    // Release returns the new count. 0 means the factory destroyed itself, and the checks below
    // confirm it gave back exactly one reference per device.
    EXPECT_EQ(pFactory->Release(), 0u);
    for (unsigned int i = 1; i < KO_FACTORY_LIMBS_COUNT; ++i)
        EXPECT_EQ(devices.pLimbs[i]->Count(), 1u) << "limb " << i;
    EXPECT_EQ(devices.pUpdate->Count(), 1u);
    EXPECT_EQ(devices.pControl->Count(), 1u);
    EXPECT_EQ(devices.pHand1->Count(), 1u);
    EXPECT_EQ(devices.pHand2->Count(), 1u);
    // The slot-0 limb was created by this test, not by SDevices, so the test releases it itself.
    KoRefRelease(&pSlotZero);
}

TEST(MovementFactory, EachQueryHandsOutOneReferenceThatOutlivesTheFactory)
{
    SDevices devices;
    IKoRobotMovementFactory* pFactory = devices.CreateFactory();
    ASSERT_NE(pFactory, nullptr);

    for (unsigned char byType = 1; byType < KO_FACTORY_LIMBS_COUNT; ++byType)
    {
        IKoRobotMovementLimbs* pLimbs = nullptr;
        ASSERT_TRUE(pFactory->QueryMovementLimbs(byType, &pLimbs));
        EXPECT_EQ(pLimbs, devices.pLimbs[byType]);
        EXPECT_EQ(pLimbs->GetLimbsType(), byType);
        // Three references: SDevices, the factory, and the one the query returned. Releasing the
        // returned one brings the count back to 2.
        EXPECT_EQ(devices.pLimbs[byType]->Count(), 3u);
        KoRefRelease(&pLimbs);
        EXPECT_EQ(devices.pLimbs[byType]->Count(), 2u);
    }

    IKoRobotMovementHandDevice* pRight = nullptr;
    IKoRobotMovementHandDevice* pLeft = nullptr;
    IKoRobotMovementControlDevice* pControl = nullptr;
    IKoRobotMovementUpdate* pUpdate = nullptr;
    ASSERT_TRUE(pFactory->QueryHandDevice(1, &pRight));
    ASSERT_TRUE(pFactory->QueryHandDevice(2, &pLeft));
    ASSERT_TRUE(pFactory->QueryControlDevice(&pControl));
    ASSERT_TRUE(pFactory->QueryMovementUpdate(&pUpdate));
    EXPECT_EQ(pRight->GetHandType(), 1);
    EXPECT_EQ(pLeft->GetHandType(), 2);
    EXPECT_EQ(pControl, devices.pControl);
    EXPECT_EQ(pUpdate, devices.pUpdate);

    // The factory goes; what was handed out stays usable.
    KoRefRelease(&pFactory);
    // Still 2 after the factory is gone: SDevices' reference plus the one each query returned. So
    // the factory dropped its own and left the handed-out ones alone.
    EXPECT_EQ(devices.pHand1->Count(), 2u);
    EXPECT_EQ(devices.pHand2->Count(), 2u);
    EXPECT_EQ(devices.pControl->Count(), 2u);
    EXPECT_EQ(devices.pUpdate->Count(), 2u);
    // A call through a kept reference must still reach the fake after the factory's release.
    EXPECT_EQ(pRight->GetFingerCount(), 7);
    KoRefRelease(&pRight);
    KoRefRelease(&pLeft);
    KoRefRelease(&pControl);
    KoRefRelease(&pUpdate);
    // Only SDevices' own reference is left once the queried ones are released.
    EXPECT_EQ(devices.pHand1->Count(), 1u);
    EXPECT_EQ(devices.pUpdate->Count(), 1u);
}

TEST(MovementFactory, TypesOutsideTheTablesAnswerFalseAndLeaveTheOutPointer)
{
    SDevices devices;
    IKoRobotMovementFactory* pFactory = devices.CreateFactory();
    ASSERT_NE(pFactory, nullptr);

    // The value 0x1 is never dereferenced. It only shows, by still being there, that a refused
    // query did not write the out-pointer.
    IKoRobotMovementLimbs* const pLimbsMarker = reinterpret_cast<IKoRobotMovementLimbs*>(0x1);
    // Slot 0 is never taken, and 7, 8 and 255 are expected to fall outside the limb table.
    for (unsigned char byType : {0, 7, 8, 255})
    {
        IKoRobotMovementLimbs* pLimbs = pLimbsMarker;
        EXPECT_FALSE(pFactory->QueryMovementLimbs(byType, &pLimbs)) << "limb type " << int(byType);
        EXPECT_EQ(pLimbs, pLimbsMarker);
    }
    IKoRobotMovementHandDevice* const pHandMarker = reinterpret_cast<IKoRobotMovementHandDevice*>(0x1);
    // Only hand types 1 and 2 exist, so 0, 3 and the top value 255 are all refused.
    for (unsigned char byType : {0, 3, 255})
    {
        IKoRobotMovementHandDevice* pHand = pHandMarker;
        EXPECT_FALSE(pFactory->QueryHandDevice(byType, &pHand)) << "hand type " << int(byType);
        EXPECT_EQ(pHand, pHandMarker);
    }
    // Null out-pointers answer false instead of crashing.
    EXPECT_FALSE(pFactory->QueryMovementLimbs(1, nullptr));
    EXPECT_FALSE(pFactory->QueryHandDevice(1, nullptr));
    EXPECT_FALSE(pFactory->QueryControlDevice(nullptr));
    EXPECT_FALSE(pFactory->QueryMovementUpdate(nullptr));
    // None of the refused or null queries took or dropped a reference on any limb.
    for (unsigned int i = 1; i < KO_FACTORY_LIMBS_COUNT; ++i)
        EXPECT_EQ(devices.pLimbs[i]->Count(), 2u);
    KoRefRelease(&pFactory);
}

TEST(MovementFactory, MissingDevicesAnswerFalseWithNullStored)
{
    // A device whose creation failed is simply absent from the tables.
    IKoRobotMovementLimbs* pTable[KO_FACTORY_LIMBS_COUNT] = {};
    IKoRobotMovementHandDevice* pHands[KO_FACTORY_HAND_COUNT] = {};
    IKoRobotMovementFactory* pFactory = nullptr;
    // Null update and control pointers and all-null tables still produce a factory. The absence
    // only shows up in the queries.
    ASSERT_TRUE(CKoRobotMovementFactory::CreateInstance(nullptr, pTable, nullptr, pHands, &pFactory));

    IKoRobotMovementLimbs* pLimbs = reinterpret_cast<IKoRobotMovementLimbs*>(0x1);
    EXPECT_FALSE(pFactory->QueryMovementLimbs(3, &pLimbs));
    // Unlike an out-of-range type, an in-range type whose slot is empty clears the out-pointer to
    // null while still answering false.
    EXPECT_EQ(pLimbs, nullptr);
    IKoRobotMovementHandDevice* pHand = reinterpret_cast<IKoRobotMovementHandDevice*>(0x1);
    EXPECT_FALSE(pFactory->QueryHandDevice(2, &pHand));
    EXPECT_EQ(pHand, nullptr);
    IKoRobotMovementControlDevice* pControl = reinterpret_cast<IKoRobotMovementControlDevice*>(0x1);
    EXPECT_FALSE(pFactory->QueryControlDevice(&pControl));
    EXPECT_EQ(pControl, nullptr);
    IKoRobotMovementUpdate* pUpdate = reinterpret_cast<IKoRobotMovementUpdate*>(0x1);
    EXPECT_FALSE(pFactory->QueryMovementUpdate(&pUpdate));
    EXPECT_EQ(pUpdate, nullptr);
    KoRefRelease(&pFactory);

    // Null tables are taken as empty ones.
    ASSERT_TRUE(CKoRobotMovementFactory::CreateInstance(nullptr, nullptr, nullptr, nullptr, &pFactory));
    EXPECT_FALSE(pFactory->QueryMovementLimbs(1, &pLimbs));
    KoRefRelease(&pFactory);
    // The out-pointer is the one required argument: without it CreateInstance answers false even
    // though every device may be null.
    EXPECT_FALSE(CKoRobotMovementFactory::CreateInstance(nullptr, nullptr, nullptr, nullptr, nullptr));
}
