#include "KoRobotKernelInnerUtils.h"

#include "KoRobotDataValuePool.h"

namespace KoRobotKernelInnerUtils
{

void Init()
{
    // A second start-up would otherwise leak the first pool and every value
    // it holds.
    if (g_pDataValuePool != nullptr)
        return;
    g_pDataValuePool = KO_NEW CKoRobotDataValuePool();
}

void Destroy()
{
    if (g_pDataValuePool == nullptr)
        return;
    CKoRobotDataValuePool* pPool = g_pDataValuePool;
    g_pDataValuePool = nullptr;
    delete pPool;
}

} // namespace KoRobotKernelInnerUtils
