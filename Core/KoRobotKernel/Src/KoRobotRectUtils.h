/*
 * Declares the kernel's exported rectangle helpers: intersection tests, overlap and bounding
 * boxes, the largest-area search, a merge and the symmetric difference.
 */
#pragma once

#include <vector>

#include "KoRobotImageDefine.h"
#include "KoRobotKernelDefine.h"

namespace KoRobotRectUtils
{

KO_ROBOT_KERNEL_API bool CheckInter(const SKoNLRect& sRectA, const SKoNLRect& sRectB);
KO_ROBOT_KERNEL_API bool GetInterRect(const SKoNLRect& sRectA, const SKoNLRect& sRectB, SKoNLRect& sOut);
KO_ROBOT_KERNEL_API SKoNLRect getOverlapRect(const SKoNLRect& sRectA, const SKoNLRect& sRectB);
KO_ROBOT_KERNEL_API SKoNLRect GetBoundBox(const SKoNL2DRect& sQuad);
KO_ROBOT_KERNEL_API SKoNLRect getBoundingBox(const SKoNLRect* pRects, unsigned int nCount);
// Returns the index of the largest rectangle and copies it to sOut, or -1 for null or empty input.
KO_ROBOT_KERNEL_API int findLargestRect(const SKoNLRect* pRects, unsigned int nCount, SKoNLRect& sOut);
KO_ROBOT_KERNEL_API std::vector<SKoNLRect> mergeRects(const SKoNLRect* pRects, unsigned int nCount);
KO_ROBOT_KERNEL_API std::vector<SKoNLRect> rectXor(const SKoNLRect& sRectA, const SKoNLRect& sRectB);

}  // namespace KoRobotRectUtils
