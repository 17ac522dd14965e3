#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "IKoRobotSurface.h"
#include "KoRobotImageRows.h"

// Peak signal-to-noise ratio of two 8-bit sample arrays in dB; 99 stands for
// identical arrays, so that lossy round trips can be held to one floor.
inline double KoTestPsnr(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b)
{
    EXPECT_EQ(a.size(), b.size());
    double dSum = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        dSum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return dSum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / (dSum / a.size()));
}

// A surface's meaningful bytes, row after row, without the padding its
// pitch leaves behind each row.
inline std::vector<unsigned char> KoTestSurfacePixels(IKoRobotSurface* pSurface)
{
    IKoRobotSurface::SKoLockSurface sLock;
    EXPECT_TRUE(pSurface->LockSurface(sLock));
    const uint32_t nRow = sLock.nWidth * KoImageChannels(sLock.eImageType);
    std::vector<unsigned char> out;
    for (uint32_t y = 0; y < sLock.nHeight; ++y)
        out.insert(out.end(), sLock.pBuffer + y * sLock.nPitch, sLock.pBuffer + y * sLock.nPitch + nRow);
    return out;
}
