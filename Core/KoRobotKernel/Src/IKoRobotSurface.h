#pragma once

#include "IKoRobotMemoryBlock.h"
#include "IKoUnknown.h"
#include "KoRobotImageDefine.h"
#include "KoRobotKernelDefine.h"

// A pooled image buffer: a descriptor, pixel memory from a memory-block
// pool, and a time stamp the kernel never interprets.
class IKoRobotSurface : public IKoPoolElement
{
public:
    struct SKoSurfaceDesc
    {
        SKoSurfaceDesc() : nWidth(0), nHeight(0), nPitch(0), eImageType(0), sOriPos{0, 0} {}

        uint32_t nWidth;
        uint32_t nHeight;
        uint32_t nPitch;
        EKoNLImageType eImageType;
        SKoNL2DPoint sOriPos;
    };

    // A view of the pixels; nothing is locked, and the memory stays the
    // surface's. Row r starts at pBuffer + r * nPitch.
    struct SKoLockSurface
    {
        uint32_t nWidth;
        uint32_t nHeight;
        uint32_t nPitch;
        EKoNLImageType eImageType;
        unsigned char* pBuffer;
        uint32_t nBufferSize;
    };

    virtual ~IKoRobotSurface() {}
    virtual bool LockSurface(SKoLockSurface& sLock) = 0;
    virtual void UnLockSurface() = 0;
    virtual void GetSurfaceDesc(SKoSurfaceDesc& sDesc) = 0;
    virtual SKoNL2DPoint GetOriPos() = 0;
    virtual void ResetOriPos(const SKoNL2DPoint& sPos) = 0;
    virtual unsigned long long QueryTimeStamp() = 0;
    virtual void SetTimeStamp(unsigned long long nStamp) = 0;
};

static_assert(sizeof(IKoRobotSurface::SKoSurfaceDesc) == 24, "surface descriptor layout");
static_assert(offsetof(IKoRobotSurface::SKoLockSurface, pBuffer) == 16 &&
                  offsetof(IKoRobotSurface::SKoLockSurface, nBufferSize) == 24,
              "lock record layout");

class IKoRobotSurfacePool : public IKoUnknown
{
public:
    // 0 when *ppSurface holds a surface for the descriptor (its pitch is
    // derived from type and width; the one given is ignored), -1 otherwise.
    virtual int QuerySurface(const IKoRobotSurface::SKoSurfaceDesc& sDesc, IKoRobotSurface** ppSurface) = 0;
};

KO_ROBOT_KERNEL_API bool KoCreateRobotSurfacePool(IKoRobotMemoryBlockPool* pBlockPool, IKoRobotSurfacePool** ppPool);
