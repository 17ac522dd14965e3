#pragma once

#include "IKoUnknown.h"

class IKoRobotMovementLimbs;
class IKoRobotMovementUpdate;
class IKoRobotMovementControlDevice;
class IKoRobotMovementHandDevice;

// The one object through which a user reaches the devices. Every object a
// query hands out carries one reference for the caller.
class IKoRobotMovementFactory : public IKoUnknown
{
public:
    // Limb types 1..6 (arms 1 and 2, head 3, waist 4, legs 5 and 6; which
    // arm and which leg is on which side is the controller's numbering).
    virtual bool QueryMovementLimbs(unsigned char byLimbsType, IKoRobotMovementLimbs** ppLimbs) = 0;
    virtual bool QueryMovementUpdate(IKoRobotMovementUpdate** ppUpdate) = 0;
    virtual bool QueryControlDevice(IKoRobotMovementControlDevice** ppControl) = 0;
    // Hand type 1 is the right hand, 2 the left hand.
    virtual bool QueryHandDevice(unsigned char byHandType, IKoRobotMovementHandDevice** ppHand) = 0;
};
