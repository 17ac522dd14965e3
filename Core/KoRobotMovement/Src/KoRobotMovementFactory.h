#pragma once

#include "IKoRobotMovementFactory.h"

// Number of limb slots, indexed by limb type; slot 0 stays empty.
constexpr unsigned int KO_FACTORY_LIMBS_COUNT = 7;
constexpr unsigned int KO_FACTORY_HAND_COUNT = 2;

// Holds the devices the application created and hands out references to
// them. Its content is fixed at creation, so it needs no lock.
class CKoRobotMovementFactory : public IKoRobotMovementFactory
{
public:
    // ppLimbs: 7 limbs indexed by limb type (entry 0 unused); ppHands: hand 1
    // then hand 2. Null entries are allowed and answer false later.
    static bool CreateInstance(IKoRobotMovementUpdate* pUpdate, IKoRobotMovementLimbs** ppLimbs,
                               IKoRobotMovementControlDevice* pControl, IKoRobotMovementHandDevice** ppHands,
                               IKoRobotMovementFactory** ppFactory);

    bool QueryMovementLimbs(unsigned char byLimbsType, IKoRobotMovementLimbs** ppLimbs) override;
    bool QueryMovementUpdate(IKoRobotMovementUpdate** ppUpdate) override;
    bool QueryControlDevice(IKoRobotMovementControlDevice** ppControl) override;
    bool QueryHandDevice(unsigned char byHandType, IKoRobotMovementHandDevice** ppHand) override;

private:
    CKoRobotMovementFactory();
    ~CKoRobotMovementFactory() override;
    CKoRobotMovementFactory(const CKoRobotMovementFactory&) = delete;
    CKoRobotMovementFactory& operator=(const CKoRobotMovementFactory&) = delete;

    bool _Init(IKoRobotMovementUpdate* pUpdate, IKoRobotMovementLimbs** ppLimbs,
               IKoRobotMovementControlDevice* pControl, IKoRobotMovementHandDevice** ppHands);

    IKoRobotMovementLimbs* m_pLimbs[KO_FACTORY_LIMBS_COUNT];
    IKoRobotMovementUpdate* m_pUpdate;
    IKoRobotMovementControlDevice* m_pControl;
    IKoRobotMovementHandDevice* m_pHand1;
    IKoRobotMovementHandDevice* m_pHand2;
};
