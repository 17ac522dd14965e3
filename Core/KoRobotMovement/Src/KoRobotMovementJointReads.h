#pragma once


// One joint's position and speed as its GetAbsolutePosition and GetSpeed
// give them: the value (0 when the read failed) and the read's result.
struct SKoRobotMovementJointReading
{
    double dPosition;
    double dSpeed;
    int nPositionResult;
    int nSpeedResult;
    // False for a joint the limb does not have: nothing was read for it.
    bool bPresent;
};

// Implemented beside IKoRobotMovementLimbs by every limb this library hands
// out; the machine application finds it by a cast, so that it needs no
// export beyond the four it is built on.
class IKoRobotMovementJointReader
{
public:
    // Position and speed of joints 1 to nCount, every request sent before
    // the first answer is awaited: the same requests in the same order as
    // GetAbsolutePosition then GetSpeed joint after joint, with the same
    // results, in about one round trip.
    virtual void ReadJointsPV(SKoRobotMovementJointReading* pReadings, unsigned int nCount) = 0;
    // Fills the properties of joints 1 to nCount as GetProperties joint
    // after joint would, with the same requests in the same order and the
    // same results, every request sent before the first answer is awaited;
    // GetProperties then answers from what was filled.
    virtual void FillJointProperties(unsigned int nCount) = 0;

protected:
    ~IKoRobotMovementJointReader() {}
};
