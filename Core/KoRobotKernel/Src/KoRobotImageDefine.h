#pragma once

#include <cstddef>
#include <cstdint>

// Plain image and geometry records shared by the surfaces, the codecs and the
// image and rectangle helpers. They cross the library border by value, so
// their layouts are fixed.

// Pixel format of images and surfaces.
typedef uint32_t EKoNLImageType;

enum : EKoNLImageType
{
    KO_NL_IMAGE_NONE = 0,
    KO_NL_IMAGE_RGB = 1,
    KO_NL_IMAGE_BGR = 2,
    KO_NL_IMAGE_CHANNEL3 = 3,
    KO_NL_IMAGE_CHANNEL4 = 4,
    KO_NL_IMAGE_CHANNEL5 = 5,
    KO_NL_IMAGE_CHANNEL6 = 6,
    KO_NL_IMAGE_GRAY = 7,
    KO_NL_IMAGE_YUV12 = 8,
    KO_NL_IMAGE_BGRX = 9,
};

struct SKoNL2DPoint
{
    int32_t x;
    int32_t y;
};

// Axis-aligned rectangle; edges are inclusive when rectangles are compared.
struct SKoNLRect
{
    int32_t left;
    int32_t right;
    int32_t top;
    int32_t bottom;
};

// Four corners: top-left, top-right, bottom-right, bottom-left.
struct SKoNL2DRect
{
    SKoNL2DPoint sTopLeft;
    SKoNL2DPoint sTopRight;
    SKoNL2DPoint sBottomRight;
    SKoNL2DPoint sBottomLeft;
};

// Columns left .. right - 1 and rows top .. bottom - 1.
struct SKoNLROIRect
{
    int32_t left;
    int32_t right;
    int32_t top;
    int32_t bottom;
};

struct SKoNLImageData
{
    unsigned char* pBuffer;
    uint32_t nBufferSize;
    SKoNL2DPoint sOriPos;
    uint32_t nWidth;
    uint32_t nHeight;
    EKoNLImageType eImageType;
    uint8_t byBitCount;
    uint8_t byChannel;
};

static_assert(sizeof(SKoNL2DPoint) == 8, "point layout");
static_assert(sizeof(SKoNLRect) == 16 && offsetof(SKoNLRect, bottom) == 12, "rectangle layout");
static_assert(sizeof(SKoNL2DRect) == 32 && offsetof(SKoNL2DRect, sBottomLeft) == 24, "quadrilateral layout");
static_assert(sizeof(SKoNLROIRect) == 16, "region layout");
static_assert(offsetof(SKoNLImageData, nBufferSize) == 8 && offsetof(SKoNLImageData, sOriPos) == 12 &&
                  offsetof(SKoNLImageData, nWidth) == 20 && offsetof(SKoNLImageData, nHeight) == 24 &&
                  offsetof(SKoNLImageData, eImageType) == 28 && offsetof(SKoNLImageData, byBitCount) == 32 &&
                  offsetof(SKoNLImageData, byChannel) == 33 && sizeof(SKoNLImageData) == 40,
              "image record layout");
