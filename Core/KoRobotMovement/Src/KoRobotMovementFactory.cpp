/*
 * Holds one reference to each device supplied at creation: limbs in slots 1 to 6 by type, an
 * update object, a control device and two hands. It hands out further references through its Query
 * methods. CreateInstance builds and initialises the factory and returns it through ppFactory.
 * Each Query method checks its out pointer and index and then goes through _HandOut, which adds a
 * reference for the caller. The destructor releases every reference held.
 */
#include "KoRobotMovementFactory.h"

#include "IKoRobotMovementControlDevice.h"
#include "IKoRobotMovementHandDevice.h"
#include "IKoRobotMovementLimbs.h"
#include "IKoRobotMovementUpdate.h"

namespace
{

// Stores the held object with a reference for the caller; answers whether
// there was one to hand out.
template <typename T>
bool _HandOut(T* pHeld, T** ppOut)
{
    *ppOut = pHeld;
    KoRefAdd(pHeld);
    // An empty slot still writes null to the out pointer and answers false.
    return pHeld != nullptr;
}

}  // namespace

bool CKoRobotMovementFactory::CreateInstance(IKoRobotMovementUpdate* pUpdate, IKoRobotMovementLimbs** ppLimbs,
                                             IKoRobotMovementControlDevice* pControl,
                                             IKoRobotMovementHandDevice** ppHands,
                                             IKoRobotMovementFactory** ppFactory)
{
    // Without somewhere to return it, nothing is created.
    if (ppFactory == nullptr)
        return false;
    CKoRobotMovementFactory* pFactory = KO_NEW CKoRobotMovementFactory();
    // If _Init fails, the new object is released and *ppFactory receives null.
    if (pFactory != nullptr && !pFactory->_Init(pUpdate, ppLimbs, pControl, ppHands))
        KoRefRelease(&pFactory);
    *ppFactory = pFactory;
    return pFactory != nullptr;
}

CKoRobotMovementFactory::CKoRobotMovementFactory()
    : m_pLimbs{}, m_pUpdate(nullptr), m_pControl(nullptr), m_pHand1(nullptr), m_pHand2(nullptr)
{
}

CKoRobotMovementFactory::~CKoRobotMovementFactory()
{
    KoRefRelease(&m_pUpdate);
    KoRefRelease(&m_pControl);
    // The loop starts at 1, matching _Init. Slot 0 was never filled and stays null from the
    // value-initialised array.
    for (unsigned int i = 1; i < KO_FACTORY_LIMBS_COUNT; ++i)
        KoRefRelease(&m_pLimbs[i]);
    KoRefRelease(&m_pHand1);
    KoRefRelease(&m_pHand2);
}

bool CKoRobotMovementFactory::_Init(IKoRobotMovementUpdate* pUpdate, IKoRobotMovementLimbs** ppLimbs,
                                    IKoRobotMovementControlDevice* pControl, IKoRobotMovementHandDevice** ppHands)
{
    // Slot 0 is no limb; whatever the caller put there is not taken.
    if (ppLimbs != nullptr)
    {
        // Only slots 1 to 6 are copied, each with its own reference. A null ppLimbs leaves every
        // slot null.
        for (unsigned int i = 1; i < KO_FACTORY_LIMBS_COUNT; ++i)
        {
            m_pLimbs[i] = ppLimbs[i];
            KoRefAdd(m_pLimbs[i]);
        }
    }
    m_pUpdate = pUpdate;
    KoRefAdd(m_pUpdate);
    m_pControl = pControl;
    KoRefAdd(m_pControl);
    if (ppHands != nullptr)
    {
        // A non-null ppHands must hold two entries. A null entry is stored as null and later
        // answers false.
        m_pHand1 = ppHands[0];
        KoRefAdd(m_pHand1);
        m_pHand2 = ppHands[1];
        KoRefAdd(m_pHand2);
    }
    return true;
}

bool CKoRobotMovementFactory::QueryMovementLimbs(unsigned char byLimbsType, IKoRobotMovementLimbs** ppLimbs)
{
    // Only types 1 to 6 are accepted. For example, 0 or 7 answers false and leaves *ppLimbs
    // untouched.
    if (ppLimbs == nullptr || byLimbsType < 1 || byLimbsType >= KO_FACTORY_LIMBS_COUNT)
        return false;
    return _HandOut(m_pLimbs[byLimbsType], ppLimbs);
}

bool CKoRobotMovementFactory::QueryMovementUpdate(IKoRobotMovementUpdate** ppUpdate)
{
    if (ppUpdate == nullptr)
        return false;
    return _HandOut(m_pUpdate, ppUpdate);
}

bool CKoRobotMovementFactory::QueryControlDevice(IKoRobotMovementControlDevice** ppControl)
{
    if (ppControl == nullptr)
        return false;
    return _HandOut(m_pControl, ppControl);
}

bool CKoRobotMovementFactory::QueryHandDevice(unsigned char byHandType, IKoRobotMovementHandDevice** ppHand)
{
    if (ppHand == nullptr)
        return false;
    // Type 1 maps to hand 1 and type 2 to hand 2. Any other value answers false without writing
    // *ppHand.
    if (byHandType == 1)
        return _HandOut(m_pHand1, ppHand);
    if (byHandType == 2)
        return _HandOut(m_pHand2, ppHand);
    return false;
}
