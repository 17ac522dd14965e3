#pragma once

#include "IKoRobotMovementLimbs.h"
#include "KoRobotMovementJointReads.h"
#include "KoRobotMovementLimbs.h"
#include "KoRobotMovementTCPExecutor.h"

// What the arm, head, waist and leg facades share: they own one limb object
// and forward every operation to it. The limb hands the facade, the pointer
// the user holds, to its listeners and joints.
template <typename TInterface>
class CKoRobotMovementLimbsFacade : public TInterface, public IKoRobotMovementJointReader
{
public:
    void ReadJointsPV(SKoRobotMovementJointReading* pReadings, unsigned int nCount) override
    {
        m_pLimbs->ReadJointsPV(pReadings, nCount);
    }
    void FillJointProperties(unsigned int nCount) override { m_pLimbs->FillJointProperties(nCount); }
    void RegisterListener(IKoRobotMovementLimbsDataListener* pListener) override
    {
        m_pLimbs->RegisterListener(pListener);
    }
    void UnRegisterListener(IKoRobotMovementLimbsDataListener* pListener) override
    {
        m_pLimbs->UnRegisterListener(pListener);
    }
    int Enable(bool bEnable) override { return m_pLimbs->Enable(bEnable); }
    bool IsEnable(int* pnResult) override { return m_pLimbs->IsEnable(pnResult); }
    int GetJointCount() override { return m_pLimbs->GetJointCount(); }
    int GetJoint(unsigned char byIndex, IKoRobotMovementJoint** ppJoint) override
    {
        return m_pLimbs->GetJoint(byIndex, ppJoint);
    }
    int SetPositionType(bool bType) override { return m_pLimbs->SetPositionType(bType); }
    void EnableWaitPVTEndSignal(bool bEnable) override { m_pLimbs->EnableWaitPVTEndSignal(bEnable); }
    bool IsEnableWaitPVTEndSignal() override { return m_pLimbs->IsEnableWaitPVTEndSignal(); }
    int BeginSendPVData(int nCount) override { return m_pLimbs->BeginSendPVData(nCount); }
    int SendPVData(unsigned long long nValue, SKoRobotMovementPVA* pPoints, unsigned int nCount) override
    {
        return m_pLimbs->SendPVData(nValue, pPoints, nCount);
    }
    int EndSendPVData() override { return m_pLimbs->EndSendPVData(); }
    int EmergencyStop() override { return m_pLimbs->EmergencyStop(); }

protected:
    CKoRobotMovementLimbsFacade() : m_pExecutor(nullptr), m_pLimbs(nullptr) {}
    ~CKoRobotMovementLimbsFacade() override
    {
        _ReleaseLimbs();
        KoRefRelease(&m_pExecutor);
    }

    // Every facade's own destructor calls this first. Releasing the limb
    // unregisters it and waits for a report callback in progress, and that
    // callback was handed this facade: it must still be the whole facade
    // (a base class's destructor would already have cut its type off).
    void _ReleaseLimbs() { KoRefRelease(&m_pLimbs); }

    bool _InitLimbs(unsigned char byLimbsType, unsigned int nJointSlots, CKoRobotMovementTCPExecutor* pExecutor)
    {
        if (pExecutor == nullptr)
            return false;
        m_pExecutor = pExecutor;
        KoRefAdd(m_pExecutor);
        return CKoRobotMovementLimbs::CreateInstance(byLimbsType, nJointSlots, this, pExecutor, &m_pLimbs);
    }

    CKoRobotMovementTCPExecutor* m_pExecutor;
    CKoRobotMovementLimbs* m_pLimbs;
};
