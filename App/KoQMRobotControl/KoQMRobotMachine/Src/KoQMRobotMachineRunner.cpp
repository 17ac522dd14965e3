#include "KoQMRobotMachineRunner.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "IKoUnknown.h"
#include "KoRobotMovementJointReads.h"

namespace
{
// Points of one PushPV fit on the stack for every limb the robot has.
const unsigned int c_nStackPoints = 16;
}

bool CKoQMRobotMachineRunner::CreateInstance(IKoRobotMovementLimbs* pLimbs, CKoQMRobotMachineRunner** ppRunner)
{
    if (ppRunner == nullptr)
        return false;
    *ppRunner = nullptr;
    CKoQMRobotMachineRunner* pRunner = KO_NEW CKoQMRobotMachineRunner();
    if (pRunner == nullptr)
        return false;
    if (!pRunner->_Init(pLimbs))
    {
        KoPtrDelete(&pRunner);
        return false;
    }
    *ppRunner = pRunner;
    return true;
}

CKoQMRobotMachineRunner::~CKoQMRobotMachineRunner()
{
    KoRefRelease(&m_pLimbs);
}

bool CKoQMRobotMachineRunner::_Init(IKoRobotMovementLimbs* pLimbs)
{
    KoRefRelease(&m_pLimbs);
    if (pLimbs == nullptr)
        return false;
    m_pLimbs = pLimbs;
    KoRefAdd(m_pLimbs);

    const int nJointCount = std::max(0, m_pLimbs->GetJointCount());
    try
    {
        m_vetMotorType.assign(static_cast<size_t>(nJointCount), IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_None);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    // A limb of this kit's movement library fills all its joints' properties
    // at once; the loop below then finds them in place.
    IKoRobotMovementJointReader* pReader = dynamic_cast<IKoRobotMovementJointReader*>(m_pLimbs);
    if (pReader != nullptr)
        pReader->FillJointProperties(static_cast<unsigned int>(std::min(nJointCount, 255)));
    for (int nIndex = 1; nIndex <= nJointCount && nIndex <= 255; ++nIndex)
    {
        IKoRobotMovementJoint* pJoint = nullptr;
        m_pLimbs->GetJoint(static_cast<unsigned char>(nIndex), &pJoint);
        if (pJoint == nullptr)
            continue;
        m_vetMotorType[nIndex - 1] = pJoint->GetProperties().eMotorType;
        KoRefRelease(&pJoint);
    }
    return true;
}

CKoQMRobotMachineRunner::EKoMotorType CKoQMRobotMachineRunner::GetMotorType(unsigned int nIndex) const
{
    if (nIndex >= m_vetMotorType.size())
        return IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_None;
    return m_vetMotorType[nIndex];
}

double CKoQMRobotMachineRunner::_ToLimbFactor(unsigned int nIndex) const
{
    switch (GetMotorType(nIndex))
    {
    case IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_Rotary:
        return c_dRadToDeg;
    case IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_Linear:
        return c_dMetreToMm;
    default:
        return 1.0;
    }
}

int CKoQMRobotMachineRunner::BeginPV(int nCount)
{
    if (m_pLimbs == nullptr)
        return -16;
    return m_pLimbs->BeginSendPVData(nCount);
}

int CKoQMRobotMachineRunner::PushPV(unsigned long long nValue, SKoQMRobotJointTrajectoryPoint* pPoints,
                                    unsigned int nCount, bool bRaw)
{
    if (m_pLimbs == nullptr)
        return -16;
    if (nCount == 0 || nCount > m_vetMotorType.size())
        return -2;
    if (pPoints == nullptr)
        return -17;

    SKoRobotMovementPVA sStack[c_nStackPoints];
    std::vector<SKoRobotMovementPVA> vetHeap;
    SKoRobotMovementPVA* pOut = sStack;
    if (nCount > c_nStackPoints)
    {
        try
        {
            vetHeap.resize(nCount);
        }
        catch (const std::bad_alloc&)
        {
            return -9;
        }
        pOut = vetHeap.data();
    }

    for (unsigned int i = 0; i < nCount; ++i)
    {
        const double dFactor = bRaw ? 1.0 : _ToLimbFactor(i);
        pOut[i].fPosition = static_cast<float>(pPoints[i].dPosition * dFactor);
        pOut[i].fVelocity = static_cast<float>(pPoints[i].dVelocity * dFactor);
        pOut[i].fAcceleration = static_cast<float>(pPoints[i].dAcceleration * dFactor);
        // A motor must never be sent NaN or infinity; a finite value too big
        // for a float becomes infinity here, so the sent floats are tested.
        if (!std::isfinite(pOut[i].fPosition) || !std::isfinite(pOut[i].fVelocity) ||
            !std::isfinite(pOut[i].fAcceleration))
            return -18;
    }
    return m_pLimbs->SendPVData(nValue, pOut, nCount);
}

int CKoQMRobotMachineRunner::EndPV(bool bWait)
{
    if (m_pLimbs == nullptr)
        return -16;
    // The end command carries the caller's choice; the limb's own setting,
    // which also shapes its begin command, is put back afterwards.
    const bool bKept = m_pLimbs->IsEnableWaitPVTEndSignal();
    m_pLimbs->EnableWaitPVTEndSignal(bWait);
    const int nResult = m_pLimbs->EndSendPVData();
    m_pLimbs->EnableWaitPVTEndSignal(bKept);
    return nResult;
}

int CKoQMRobotMachineRunner::GetCurPV(SKoQMRobotJointTrajectoryPoint* pPoints, unsigned int& nCount)
{
    if (m_pLimbs == nullptr)
        return -16;
    const int nJointCount = std::max(0, m_pLimbs->GetJointCount());
    // A null array with count 0 asks only for the size.
    if (pPoints == nullptr)
    {
        if (nCount != 0)
            return -17;
        nCount = static_cast<unsigned int>(nJointCount);
        return 0;
    }
    const unsigned int nFill = std::min({static_cast<unsigned int>(nJointCount), nCount, 255u});
    // All reads go out before the first answer is awaited: the call costs
    // about one round trip instead of one per read. A limb of other origin
    // (a test's stand-in) is read joint by joint through its own interface.
    SKoRobotMovementJointReading sStack[c_nStackPoints];
    std::vector<SKoRobotMovementJointReading> vetHeap;
    SKoRobotMovementJointReading* pReadings = sStack;
    if (nFill > c_nStackPoints)
    {
        try
        {
            vetHeap.resize(nFill);
        }
        catch (const std::bad_alloc&)
        {
            return -9;
        }
        pReadings = vetHeap.data();
    }
    // A limb of this kit's movement library reads all its joints at once.
    IKoRobotMovementJointReader* pReader = dynamic_cast<IKoRobotMovementJointReader*>(m_pLimbs);
    if (pReader != nullptr)
        pReader->ReadJointsPV(pReadings, nFill);
    else
    {
        for (unsigned int i = 0; i < nFill; ++i)
        {
            SKoRobotMovementJointReading& sReading = pReadings[i];
            sReading = SKoRobotMovementJointReading{0.0, 0.0, 0, 0, false};
            IKoRobotMovementJoint* pJoint = nullptr;
            m_pLimbs->GetJoint(static_cast<unsigned char>(i + 1), &pJoint);
            if (pJoint == nullptr)
                continue;
            sReading.bPresent = true;
            sReading.dPosition = pJoint->GetAbsolutePosition(&sReading.nPositionResult);
            sReading.dSpeed = pJoint->GetSpeed(&sReading.nSpeedResult);
            KoRefRelease(&pJoint);
        }
    }
    // A read that fails gives 0; reporting success with it would show the
    // host a joint at zero that may be anywhere. The first failure is the
    // answer, while what was read is still filled in.
    int nFirstFailure = 0;
    for (unsigned int i = 0; i < nFill; ++i)
    {
        const SKoRobotMovementJointReading& sReading = pReadings[i];
        if (!sReading.bPresent)
            continue;
        if (nFirstFailure == 0)
            nFirstFailure = sReading.nPositionResult != 0 ? sReading.nPositionResult : sReading.nSpeedResult;

        double dFactor = 0.0;
        switch (GetMotorType(i))
        {
        case IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_Rotary:
            dFactor = c_dDegToRad;
            break;
        case IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_Linear:
            dFactor = c_dMmToMetre;
            break;
        default:
            continue;
        }
        pPoints[i].dPosition = sReading.dPosition * dFactor;
        pPoints[i].dVelocity = sReading.dSpeed * dFactor;
    }
    nCount = static_cast<unsigned int>(nJointCount);
    return nFirstFailure;
}

void CKoQMRobotMachineRunner::ConvertUnit(SKoRobotMovementPV* pData, unsigned int nCount)
{
    if (pData == nullptr)
        return;
    const unsigned int nConvert = std::min(nCount, static_cast<unsigned int>(m_vetMotorType.size()));
    for (unsigned int i = 0; i < nConvert; ++i)
    {
        double dFactor;
        switch (m_vetMotorType[i])
        {
        case IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_Rotary:
            dFactor = c_dDegToRad;
            break;
        case IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_Linear:
            dFactor = c_dMmToMetre;
            break;
        default:
            continue;
        }
        pData[i].fPosition = static_cast<float>(static_cast<double>(pData[i].fPosition) * dFactor);
        pData[i].fVelocity = static_cast<float>(static_cast<double>(pData[i].fVelocity) * dFactor);
    }
}

int CKoQMRobotMachineRunner::Restore()
{
    if (m_pLimbs == nullptr)
        return -16;
    return m_pLimbs->Enable(true);
}
