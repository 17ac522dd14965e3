/*
 * Wraps the kit's joint, hand and control device interfaces for Python. Each wrapped call first
 * checks that the kit is usable in this process. It then releases the GIL around the kit call and
 * turns a nonzero result code into korobot.Error through KoPyErrors::Check. Setters check their
 * arguments before any kit call, so bad input raises ValueError without reaching the device.
 * Getters either return the kit's value directly or, through _Read, get the result code from an
 * out-parameter. Each destructor releases the held device reference, except in a forked child that
 * lost the kit.
 */
#include "KoPyDevices.h"

#include <cmath>
#include <limits>

#include "KoPyErrors.h"
#include "KoPyGil.h"
#include "KoPyLife.h"

namespace py = pybind11;

namespace
{

// Runs a kit call with the GIL released.
template <class TCall>
auto _Unlocked(TCall call)
{
    // CheckKit runs while the GIL is still held, so in a forked child its RuntimeError becomes a
    // Python exception and the kit call is never made.
    KoPyLife::CheckKit();
    // The release's destructor takes the GIL back whether call returns or throws, so both the
    // returned value and any exception leave here with the GIL held.
    CKoPyGilRelease release;
    return call();
}

void _CheckFinite(double dValue, const char* szName)
{
    // isfinite rejects NaN and both infinities, so a position of float('nan') raises ValueError
    // here instead of going to the kit.
    if (!std::isfinite(dValue))
        throw py::value_error(std::string(szName) + " must be finite, got " + std::to_string(dValue));
}

// A getter that reports its code through an out-parameter: raises on a
// code other than 0, else hands back the value.
template <class TValue, class TCall>
TValue _Read(const char* szCall, TCall call)
{
    // The kit call writes its code through the captured reference; the code starts at 0, so a call
    // that never writes it counts as success.
    int nResult = 0;
    const TValue value = _Unlocked([&] { return call(&nResult); });
    // The code is checked only after the GIL is back, because raising builds Python objects; on a
    // nonzero code the value read is dropped.
    KoPyErrors::Check(szCall, nResult);
    return value;
}

}  // namespace

CKoPyJoint::~CKoPyJoint()
{
    // In a child that lost the kit, the pointer refers to the parent's copied objects, so Release
    // is not called there; a null pointer is skipped as well.
    if (m_pJoint != nullptr && !KoPyLife::KitLost())
        m_pJoint->Release();
}

int CKoPyJoint::GetRobotJointType()
{
    return _Unlocked([&] { return static_cast<int>(m_pJoint->GetRobotJointType()); });
}

std::string CKoPyJoint::GetName()
{
    // The zero fill keeps the buffer terminated even if the kit writes nothing into it.
    char szName[256] = {0};
    // The lambda returns 0 only so that _Unlocked has a value to return; no result code is checked
    // for the name.
    _Unlocked([&] { m_pJoint->GetName(szName); return 0; });
    return std::string(szName);
}

std::string CKoPyJoint::GetVersion()
{
    char szVersion[64] = {0};
    _Unlocked([&] { m_pJoint->GetVersion(szVersion); return 0; });
    return std::string(szVersion);
}

int CKoPyJoint::GetStatus()
{
    // The status is the kit call's return value, and its result code comes back through pnResult.
    return _Read<int>("GetStatus", [&](int* pnResult) { return m_pJoint->GetStatus(pnResult); });
}

std::tuple<int, double, double> CKoPyJoint::GetProperties()
{
    // The struct is taken by value while the GIL is released, and it is read only after the GIL is
    // back.
    const SKoRobotMovementMotorProperties sProperties = _Unlocked([&] { return m_pJoint->GetProperties(); });
    // Flattened to the tuple (motor type as int, lower limit, upper limit).
    return std::make_tuple(static_cast<int>(sProperties.eMotorType), sProperties.sLimitRange.dMin,
                           sProperties.sLimitRange.dMax);
}

void CKoPyJoint::Enable(bool bEnable)
{
    // Here the kit's return value is the result code itself; a nonzero code raises Error naming
    // "Enable".
    KoPyErrors::Check("Enable", _Unlocked([&] { return m_pJoint->Enable(bEnable); }));
}

bool CKoPyJoint::IsEnable()
{
    return _Read<bool>("IsEnable", [&](int* pnResult) { return m_pJoint->IsEnable(pnResult); });
}

void CKoPyJoint::SetAbsolutePosition(double dPosition)
{
    // The argument is checked while the GIL is held, so the ValueError reaches Python before any
    // kit call.
    _CheckFinite(dPosition, "position");
    KoPyErrors::Check("SetAbsolutePosition", _Unlocked([&] { return m_pJoint->SetAbsolutePosition(dPosition); }));
}

double CKoPyJoint::GetAbsolutePosition()
{
    return _Read<double>("GetAbsolutePosition", [&](int* pnResult) { return m_pJoint->GetAbsolutePosition(pnResult); });
}

void CKoPyJoint::SetRelativePosition(double dDistance)
{
    _CheckFinite(dDistance, "distance");
    KoPyErrors::Check("SetRelativePosition", _Unlocked([&] { return m_pJoint->SetRelativePosition(dDistance); }));
}

void CKoPyJoint::SetSpeed(double dSpeed)
{
    _CheckFinite(dSpeed, "speed");
    KoPyErrors::Check("SetSpeed", _Unlocked([&] { return m_pJoint->SetSpeed(dSpeed); }));
}

double CKoPyJoint::GetSpeed()
{
    return _Read<double>("GetSpeed", [&](int* pnResult) { return m_pJoint->GetSpeed(pnResult); });
}

void CKoPyJoint::SetAccelerate(double dAccelerate)
{
    _CheckFinite(dAccelerate, "acceleration");
    KoPyErrors::Check("SetAccelerate", _Unlocked([&] { return m_pJoint->SetAccelerate(dAccelerate); }));
}

double CKoPyJoint::GetAccelerate()
{
    return _Read<double>("GetAccelerate", [&](int* pnResult) { return m_pJoint->GetAccelerate(pnResult); });
}

void CKoPyJoint::SetDecelerate(double dDecelerate)
{
    _CheckFinite(dDecelerate, "deceleration");
    KoPyErrors::Check("SetDecelerate", _Unlocked([&] { return m_pJoint->SetDecelerate(dDecelerate); }));
}

double CKoPyJoint::GetDecelerate()
{
    return _Read<double>("GetDecelerate", [&](int* pnResult) { return m_pJoint->GetDecelerate(pnResult); });
}

void CKoPyJoint::GoHome()
{
    KoPyErrors::Check("GoHome", _Unlocked([&] { return m_pJoint->GoHome(); }));
}

void CKoPyJoint::EmergencyStop()
{
    KoPyErrors::Check("EmergencyStop", _Unlocked([&] { return m_pJoint->EmergencyStop(); }));
}

void CKoPyJoint::ClearErrorStatus()
{
    KoPyErrors::Check("ClearErrorStatus", _Unlocked([&] { return m_pJoint->ClearErrorStatus(); }));
}

CKoPyHand::~CKoPyHand()
{
    if (m_pHand != nullptr && !KoPyLife::KitLost())
        m_pHand->Release();
}

int CKoPyHand::GetHandType()
{
    return _Unlocked([&] { return static_cast<int>(m_pHand->GetHandType()); });
}

std::string CKoPyHand::GetName()
{
    char szName[256] = {0};
    _Unlocked([&] { m_pHand->GetName(szName); return 0; });
    return std::string(szName);
}

std::string CKoPyHand::GetVersion()
{
    char szVersion[64] = {0};
    _Unlocked([&] { m_pHand->GetVersion(szVersion); return 0; });
    return std::string(szVersion);
}

int CKoPyHand::GetStatus()
{
    return _Read<int>("GetStatus", [&](int* pnResult) { return m_pHand->GetStatus(pnResult); });
}

int CKoPyHand::GetFingerCount()
{
    // The finger count is returned as the kit gives it; no result code is checked.
    return _Unlocked([&] { return m_pHand->GetFingerCount(); });
}

void CKoPyHand::Enable(bool bEnable)
{
    KoPyErrors::Check("Enable", _Unlocked([&] { return m_pHand->Enable(bEnable); }));
}

bool CKoPyHand::IsEnable()
{
    return _Read<bool>("IsEnable", [&](int* pnResult) { return m_pHand->IsEnable(pnResult); });
}

void CKoPyHand::SetAbsolutePosition(const std::vector<long long>& vetPositions, bool bWait)
{
    // The size is checked before any element is read, so the loop below never indexes past
    // vetPositions; six values raise ValueError at once.
    if (vetPositions.size() != static_cast<size_t>(c_nHandFingerCount))
        throw py::value_error("positions must hold 7 values, one per finger; got " +
                              std::to_string(vetPositions.size()));
    short sPositions[c_nHandFingerCount] = {0};
    for (int i = 0; i < c_nHandFingerCount; ++i)
    {
        // Values arrive as long long so that out-of-range ints can be reported per finger: for
        // example, 40000 at index 2 raises "positions[2] is 40000" before anything is sent.
        if (vetPositions[i] < std::numeric_limits<short>::min() || vetPositions[i] > std::numeric_limits<short>::max())
            throw py::value_error("positions[" + std::to_string(i) + "] is " + std::to_string(vetPositions[i]) +
                                  ", outside the hand's range -32768 to 32767");
        sPositions[i] = static_cast<short>(vetPositions[i]);
    }
    // sPositions is captured by reference and stays alive for the whole call; the GIL stays
    // released for as long as the kit blocks when bWait is set.
    KoPyErrors::Check("SetAbsolutePosition", _Unlocked([&] { return m_pHand->SetAbsolutePosition(sPositions, bWait); }));
}

std::vector<int> CKoPyHand::GetAbsolutePosition()
{
    short sPositions[c_nHandFingerCount] = {0};
    KoPyErrors::Check("GetAbsolutePosition", _Unlocked([&] { return m_pHand->GetAbsolutePosition(sPositions); }));
    // Each short is widened to int, one entry per finger.
    return std::vector<int>(sPositions, sPositions + c_nHandFingerCount);
}

void CKoPyHand::GoHome()
{
    KoPyErrors::Check("GoHome", _Unlocked([&] { return m_pHand->GoHome(); }));
}

void CKoPyHand::EmergencyStop()
{
    KoPyErrors::Check("EmergencyStop", _Unlocked([&] { return m_pHand->EmergencyStop(); }));
}

void CKoPyHand::ClearErrorStatus()
{
    KoPyErrors::Check("ClearErrorStatus", _Unlocked([&] { return m_pHand->ClearErrorStatus(); }));
}

CKoPyControl::~CKoPyControl()
{
    if (m_pControl != nullptr && !KoPyLife::KitLost())
        m_pControl->Release();
}

int CKoPyControl::GetVersionCode()
{
    return _Unlocked([&] { return m_pControl->GetVersionCode(); });
}

std::string CKoPyControl::GetVersion()
{
    char szVersion[64] = {0};
    _Unlocked([&] { m_pControl->GetVersion(szVersion); return 0; });
    return std::string(szVersion);
}

int CKoPyControl::GetStatus()
{
    return _Read<int>("GetStatus", [&](int* pnResult) { return m_pControl->GetStatus(pnResult); });
}

void CKoPyControl::SetCallBackInterval(long long nInterval)
{
    // The range is checked before the cast, because static_cast would wrap -1 or 4294967296 into a
    // valid-looking interval; 4294967295 is the largest value accepted.
    if (nInterval < 0 || nInterval > std::numeric_limits<unsigned int>::max())
        throw py::value_error("interval must be 0 to 4294967295, got " + std::to_string(nInterval));
    KoPyErrors::Check("SetCallBackInterval", _Unlocked([&] {
        return m_pControl->SetCallBackInterval(static_cast<unsigned int>(nInterval));
    }));
}

int CKoPyControl::GetCallBackInterval()
{
    return _Read<int>("GetCallBackInterval", [&](int* pnResult) { return m_pControl->GetCallBackInterval(pnResult); });
}
