/*
 * Plane geometry on SKoNLRect values given as left, right, top and bottom edges: intersection
 * tests, overlap and bounding boxes, the largest rectangle by area, a single-pass merge and the
 * symmetric difference of two rectangles. The intersection test treats edges as inclusive, so
 * rectangles that only touch count as meeting. rectXor builds on getOverlapRect and the file-local
 * _AppendStrips, which cuts each input into strips around the shared part.
 */
#include "KoRobotRectUtils.h"

#include <algorithm>
#include <cstdint>

namespace
{

// Wide enough that neither the edge differences nor their product wrap for
// any pair of 32-bit edges.
int64_t _Area(const SKoNLRect& sRect)
{
    return (static_cast<int64_t>(sRect.right) - sRect.left) * (static_cast<int64_t>(sRect.bottom) - sRect.top);
}

// Orders by left edge only, which is all the sweep in mergeRects needs.
bool _compareRects(const SKoNLRect& sRectA, const SKoNLRect& sRectB)
{
    return sRectA.left < sRectB.left;
}

// Expects nLow not above nHigh; otherwise the outer std::max makes nLow win.
int32_t _Clamp(int32_t nValue, int32_t nLow, int32_t nHigh)
{
    return std::max(nLow, std::min(nValue, nHigh));
}

void _AppendStrips(const SKoNLRect& sSide, const SKoNLRect& sOverlap, std::vector<SKoNLRect>& vecOut)
{
    // For disjoint rectangles the overlap lies outside this one; pulled onto
    // it, the strips cover exactly this rectangle instead of reaching into
    // the space between the two.
    SKoNLRect sOver;
    sOver.left = _Clamp(sOverlap.left, sSide.left, sSide.right);
    sOver.right = _Clamp(sOverlap.right, sSide.left, sSide.right);
    sOver.top = _Clamp(sOverlap.top, sSide.top, sSide.bottom);
    sOver.bottom = _Clamp(sOverlap.bottom, sSide.top, sSide.bottom);

    // Up to four strips: left and right ones span the side's full height, top and bottom ones its
    // full width, so they can share corners; A {0,10,0,10} with overlap {5,10,5,10} gives
    // {0,5,0,10} and {0,10,0,5}.
    if (sOver.left > sSide.left)
        vecOut.push_back(SKoNLRect{sSide.left, sOver.left, sSide.top, sSide.bottom});
    if (sOver.right < sSide.right)
        vecOut.push_back(SKoNLRect{sOver.right, sSide.right, sSide.top, sSide.bottom});
    if (sOver.top > sSide.top)
        vecOut.push_back(SKoNLRect{sSide.left, sSide.right, sSide.top, sOver.top});
    if (sOver.bottom < sSide.bottom)
        vecOut.push_back(SKoNLRect{sSide.left, sSide.right, sOver.bottom, sSide.bottom});
}

}  // namespace

namespace KoRobotRectUtils
{

bool CheckInter(const SKoNLRect& sRectA, const SKoNLRect& sRectB)
{
    // Strict comparisons, so rectangles that only share an edge, such as right 10 against left 10,
    // still intersect.
    if (sRectA.right < sRectB.left || sRectB.right < sRectA.left)
        return false;
    if (sRectA.bottom < sRectB.top || sRectB.bottom < sRectA.top)
        return false;
    return true;
}

bool GetInterRect(const SKoNLRect& sRectA, const SKoNLRect& sRectB, SKoNLRect& sOut)
{
    // Touching rectangles pass the test and yield a zero-width or zero-height result.
    if (!CheckInter(sRectA, sRectB))
        return false;
    sOut.left = std::max(sRectA.left, sRectB.left);
    sOut.right = std::min(sRectA.right, sRectB.right);
    sOut.top = std::max(sRectA.top, sRectB.top);
    sOut.bottom = std::min(sRectA.bottom, sRectB.bottom);
    return true;
}

SKoNLRect getOverlapRect(const SKoNLRect& sRectA, const SKoNLRect& sRectB)
{
    SKoNLRect sOut;
    sOut.left = std::max(sRectA.left, sRectB.left);
    sOut.top = std::max(sRectA.top, sRectB.top);
    // No intersection test here: for disjoint inputs right and bottom are raised to left and top,
    // so {0,10,0,10} and {20,30,0,10} give the empty {20,20,0,10}.
    sOut.right = std::max(std::min(sRectA.right, sRectB.right), sOut.left);
    sOut.bottom = std::max(std::min(sRectA.bottom, sRectB.bottom), sOut.top);
    return sOut;
}

SKoNLRect GetBoundBox(const SKoNL2DRect& sQuad)
{
    SKoNLRect sOut;
    // Left comes from the two left corners, top from the two top corners, right from the two right
    // corners and bottom from the two bottom corners.
    sOut.left = std::min(sQuad.sTopLeft.x, sQuad.sBottomLeft.x);
    sOut.top = std::min(sQuad.sTopLeft.y, sQuad.sTopRight.y);
    sOut.right = std::max(sQuad.sTopRight.x, sQuad.sBottomRight.x);
    sOut.bottom = std::max(sQuad.sBottomRight.y, sQuad.sBottomLeft.y);
    return sOut;
}

SKoNLRect getBoundingBox(const SKoNLRect* pRects, unsigned int nCount)
{
    // Null or empty input returns a rectangle with every edge 0.
    SKoNLRect sOut{0, 0, 0, 0};
    if (pRects == nullptr || nCount == 0)
        return sOut;
    sOut = pRects[0];
    for (unsigned int i = 1; i < nCount; ++i)
    {
        sOut.left = std::min(sOut.left, pRects[i].left);
        sOut.right = std::max(sOut.right, pRects[i].right);
        sOut.top = std::min(sOut.top, pRects[i].top);
        sOut.bottom = std::max(sOut.bottom, pRects[i].bottom);
    }
    return sOut;
}

int findLargestRect(const SKoNLRect* pRects, unsigned int nCount, SKoNLRect& sOut)
{
    if (pRects == nullptr || nCount == 0)
        return -1;
    // Strict greater-than keeps the earliest of equal areas: areas 20, 30, 30 return index 1.
    unsigned int nBest = 0;
    int64_t nBestArea = _Area(pRects[0]);
    for (unsigned int i = 1; i < nCount; ++i)
    {
        const int64_t nArea = _Area(pRects[i]);
        if (nArea > nBestArea)
        {
            nBest = i;
            nBestArea = nArea;
        }
    }
    sOut = pRects[nBest];
    return static_cast<int>(nBest);
}

std::vector<SKoNLRect> mergeRects(const SKoNLRect* pRects, unsigned int nCount)
{
    std::vector<SKoNLRect> vecResult;
    if (pRects == nullptr || nCount == 0)
        return vecResult;

    // Stable, so that rectangles sharing a left edge merge in the caller's
    // order and the result does not depend on the sort implementation.
    std::vector<SKoNLRect> vecSorted(pRects, pRects + nCount);
    std::stable_sort(vecSorted.begin(), vecSorted.end(), _compareRects);

    vecResult.push_back(vecSorted[0]);
    for (size_t i = 1; i < vecSorted.size(); ++i)
    {
        const SKoNLRect& sNext = vecSorted[i];
        SKoNLRect& sLast = vecResult.back();
        // Each rectangle is compared only with the last merged one; a hit grows it to the bounding
        // box of both, so {0,10,0,10} and {5,20,5,15} become {0,20,0,15}, and a later {25,30,0,5}
        // starts a new entry since 20 < 25.
        if (sLast.right >= sNext.left && sLast.bottom >= sNext.top && sLast.top <= sNext.bottom)
        {
            sLast.left = std::min(sLast.left, sNext.left);
            sLast.top = std::min(sLast.top, sNext.top);
            sLast.right = std::max(sLast.right, sNext.right);
            sLast.bottom = std::max(sLast.bottom, sNext.bottom);
        }
        else
        {
            vecResult.push_back(sNext);
        }
    }
    return vecResult;
}

std::vector<SKoNLRect> rectXor(const SKoNLRect& sRectA, const SKoNLRect& sRectB)
{
    const SKoNLRect sOverlap = getOverlapRect(sRectA, sRectB);
    std::vector<SKoNLRect> vecOut;
    // Each side adds at most four strips.
    vecOut.reserve(8);
    _AppendStrips(sRectA, sOverlap, vecOut);
    _AppendStrips(sRectB, sOverlap, vecOut);
    return vecOut;
}

}  // namespace KoRobotRectUtils
