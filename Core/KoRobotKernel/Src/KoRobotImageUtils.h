#pragma once

#include "IKoRobotMemoryBlock.h"
#include "IKoRobotSurface.h"
#include "KoRobotImageDefine.h"
#include "KoRobotKernelDefine.h"

// Moves images between surfaces, plain image records, memory blocks and BMP
// or JPEG files. Results: 0 success; -1 a missing or invalid argument, an
// unrecognised file name, a file or data that cannot be opened, or no
// surface or block from a pool; -2 pixels that cannot be decoded into the
// surface (loading) or a type without a channel count (NlImage2Surface); -6
// encoding failed (saving). Out-pointers are set only on success.
//
// A record made by a caller holds rows of exactly width x channels bytes; a
// record that Surface2NlImage fills holds the surface's rows at its pitch
// (nBufferSize is pitch x height). Every copy and codec here honours the
// row length on each side.
namespace KoRobotImageUtils
{

// Loaded images are blue-green-red surfaces; files are chosen by their
// ending, ".jpg" or ".bmp" in any case.
KO_ROBOT_KERNEL_API int LoadImage(const char* szPath, IKoRobotSurfacePool* pPool, IKoRobotSurface** ppSurface);
KO_ROBOT_KERNEL_API int LoadImage(const unsigned char* pData, unsigned int nLength, IKoRobotSurfacePool* pPool,
                                  IKoRobotSurface** ppSurface);
KO_ROBOT_KERNEL_API int LoadImage(IKoRobotMemoryBlock* pBlock, IKoRobotSurfacePool* pPool, IKoRobotSurface** ppSurface);

// JPEG into a memory block, and BMP or JPEG files.
KO_ROBOT_KERNEL_API int SaveImage(const SKoNLImageData& sImage, IKoRobotMemoryBlockPool* pPool,
                                  IKoRobotMemoryBlock** ppBlock);
KO_ROBOT_KERNEL_API int SaveImage(IKoRobotSurface* pSurface, IKoRobotMemoryBlockPool* pPool,
                                  IKoRobotMemoryBlock** ppBlock);
KO_ROBOT_KERNEL_API int SaveImage(const char* szPath, const SKoNLImageData* pImage);
KO_ROBOT_KERNEL_API int SaveImage(const char* szPath, IKoRobotSurface* pSurface);

KO_ROBOT_KERNEL_API int NlImage2Surface(const SKoNLImageData& sImage, IKoRobotSurfacePool* pPool,
                                        IKoRobotSurface** ppSurface);
// The record points into the surface's memory and is valid while the caller
// holds the surface.
KO_ROBOT_KERNEL_API int Surface2NlImage(IKoRobotSurface* pSurface, SKoNLImageData& sImage);
KO_ROBOT_KERNEL_API int ClipImage(IKoRobotSurfacePool* pPool, IKoRobotSurface* pSource, const SKoNLROIRect& sRect,
                                  IKoRobotSurface** ppSurface);
// Joins two surfaces of the same size and type side by side.
KO_ROBOT_KERNEL_API int PieceImage(IKoRobotSurfacePool* pPool, IKoRobotSurface* pLeft, IKoRobotSurface* pRight,
                                   IKoRobotSurface** ppSurface);

}  // namespace KoRobotImageUtils
