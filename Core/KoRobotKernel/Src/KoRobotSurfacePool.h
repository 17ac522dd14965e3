/*
 * Declares the surface pool behind IKoRobotSurfacePool; instances come only from CreateInstance,
 * which runs _Init with the block pool.
 */
#pragma once

#include "IKoRobotSurface.h"
#include "KoRobotPool.h"

class CKoRobotSurfacePool final : public IKoRobotSurfacePool
{
public:
    static bool CreateInstance(IKoRobotMemoryBlockPool* pBlockPool, IKoRobotSurfacePool** ppPool);

    ~CKoRobotSurfacePool() override;

    int QuerySurface(const IKoRobotSurface::SKoSurfaceDesc& sDesc, IKoRobotSurface** ppSurface) override;

private:
    CKoRobotSurfacePool();
    CKoRobotSurfacePool(const CKoRobotSurfacePool&) = delete;
    CKoRobotSurfacePool& operator=(const CKoRobotSurfacePool&) = delete;

    bool _Init(IKoRobotMemoryBlockPool* pBlockPool);

    /* Holds one reference; stays null if _Init fails, and QuerySurface then refuses every query. */
    CKoRobotPool<IKoRobotSurface>* m_pElementPool;
};
