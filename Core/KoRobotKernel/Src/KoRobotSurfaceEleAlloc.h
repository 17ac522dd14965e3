#pragma once

#include "IKoRobotSurface.h"

// Makes and re-sizes the surfaces of one surface pool; the query parameter
// is the caller's SKoSurfaceDesc.
class CKoRobotSurfaceEleAlloc final : public IKoElementAlloc
{
public:
    explicit CKoRobotSurfaceEleAlloc(IKoRobotMemoryBlockPool* pBlockPool);
    ~CKoRobotSurfaceEleAlloc() override;

    bool AllocElement(void* pParam, IKoPoolElement** ppElement) override;
    void SetElementParam(IKoPoolElement* pElement, void* pParam) override;

    // Pitch and pixel bytes of a surface for the descriptor; false for an
    // invalid type, an empty image, or a size beyond 32 bits.
    static bool CalcPitchAndSize(const IKoRobotSurface::SKoSurfaceDesc& sDesc, uint32_t& nPitch, uint32_t& nSize);

private:
    CKoRobotSurfaceEleAlloc(const CKoRobotSurfaceEleAlloc&) = delete;
    CKoRobotSurfaceEleAlloc& operator=(const CKoRobotSurfaceEleAlloc&) = delete;

    // The descriptor with its pitch and a block of exactly its size; false
    // when either cannot be had.
    bool _PrepareMemory(const void* pParam, IKoRobotSurface::SKoSurfaceDesc& sDesc, IKoRobotMemoryBlock** ppBlock);

    IKoRobotMemoryBlockPool* m_pBlockPool;
};
