/*
 * Declares the surface that pairs an image descriptor with one referenced pixel block. Only
 * CreateInstance makes one, since the constructor is private and copying is deleted.
 */
#pragma once

#include "IKoRobotSurface.h"

class CKoRobotSurface final : public IKoRobotSurface
{
public:
    static bool CreateInstance(IKoRobotMemoryBlock* pBlock, const SKoSurfaceDesc& sDesc, IKoRobotSurface** ppSurface);

    ~CKoRobotSurface() override;

    void ClearResource() override;
    bool LockSurface(SKoLockSurface& sLock) override;
    void UnLockSurface() override;
    void GetSurfaceDesc(SKoSurfaceDesc& sDesc) override;
    SKoNL2DPoint GetOriPos() override;
    void ResetOriPos(const SKoNL2DPoint& sPos) override;
    unsigned long long QueryTimeStamp() override;
    void SetTimeStamp(unsigned long long nStamp) override;

    // Installs a new descriptor and pixel block in a reused surface; a null
    // block leaves the surface without memory.
    void ResetData(const SKoSurfaceDesc& sDesc, IKoRobotMemoryBlock* pBlock);
    // False after ClearResource or after a ResetData with a null block; LockSurface then fails.
    bool HasMemory() const { return m_pBlock != nullptr; }

private:
    CKoRobotSurface();
    CKoRobotSurface(const CKoRobotSurface&) = delete;
    CKoRobotSurface& operator=(const CKoRobotSurface&) = delete;

    bool _Init(IKoRobotMemoryBlock* pBlock, const SKoSurfaceDesc& sDesc);

    IKoRobotMemoryBlock* m_pBlock;
    // Zero from construction until SetTimeStamp; the surface never sets it itself.
    unsigned long long m_nTimeStamp;
    SKoSurfaceDesc m_sDesc;
};
