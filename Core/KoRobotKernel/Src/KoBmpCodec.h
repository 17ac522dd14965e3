#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "KoRobotImageDefine.h"

// The 14-byte file header and the 40-byte info header, as they lie in the
// file (little-endian, no gaps).
#pragma pack(push, 1)
struct SKoBmpFileHeader
{
    uint16_t bfType;
    uint32_t bfSize;
    uint16_t bfReserved1;
    uint16_t bfReserved2;
    uint32_t bfOffBits;
};

struct SKoBmpInfoHeader
{
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};
#pragma pack(pop)

static_assert(sizeof(SKoBmpFileHeader) == 14 && offsetof(SKoBmpFileHeader, bfSize) == 2 &&
                  offsetof(SKoBmpFileHeader, bfOffBits) == 10,
              "BMP file header layout");
static_assert(sizeof(SKoBmpInfoHeader) == 40 && offsetof(SKoBmpInfoHeader, biBitCount) == 14 &&
                  offsetof(SKoBmpInfoHeader, biSizeImage) == 20 && offsetof(SKoBmpInfoHeader, biClrImportant) == 36,
              "BMP info header layout");

// Writes BMP files with unpadded rows (width x bytes per pixel each): files
// already stored by the kit are laid out that way.
class CKoBmpEncoder
{
public:
    CKoBmpEncoder() {}

    // nStride is the distance between the image's rows; 0 takes it from the
    // buffer size. False when the rows do not fit the buffer or the file
    // would pass 4 GiB.
    bool Encode(const SKoNLImageData& sImage, uint32_t nStride = 0);
    const unsigned char* GetEncodeData(unsigned int& nLength) const;

private:
    std::vector<unsigned char> m_vecEncoded;
};

// Reads the kit's unpadded BMP files and standard padded ones.
class CKoBmpDecoder
{
public:
    CKoBmpDecoder();

    bool Open(const char* szPath);
    bool Open(const unsigned char* pData, unsigned int nLength);
    bool ReadHeader(int& nWidth, int& nHeight) const;
    // Writes top-down rows nStride apart (0: unpadded rows).
    bool ReadData(EKoNLImageType eType, unsigned char* pOut, unsigned int nLength, uint32_t nStride = 0);
    void Close();

private:
    CKoBmpDecoder(const CKoBmpDecoder&) = delete;
    CKoBmpDecoder& operator=(const CKoBmpDecoder&) = delete;

    struct SKoPixelLayout
    {
        uint32_t nRowBytes;   // meaningful bytes of one row
        uint32_t nFileStride; // distance of two rows in the file
        uint32_t nOffset;
        uint32_t nImageBytes; // nFileStride x height
    };

    void _Reset();
    // Checks the headers against the total length before anything is
    // allocated.
    bool _CheckHeaders(const unsigned char* pHeaders, uint64_t nTotalLength, SKoPixelLayout& sLayout);
    // Sizes the pixel array for the checked headers; false, and an empty
    // array, when memory runs out.
    bool _AllocPixels(const SKoPixelLayout& sLayout);
    // Takes the bottom-up rows of the file's pixel area into the pixel
    // array, top-down and unpadded.
    bool _TakePixels(const unsigned char* pArea, const SKoPixelLayout& sLayout);
    // The same from an open file positioned at the pixels.
    bool _ReadPixels(FILE* pFile, const SKoPixelLayout& sLayout);

    std::vector<unsigned char> m_vecPixels;
    std::vector<unsigned char> m_vecFileHeader;
    std::vector<unsigned char> m_vecInfoHeader;
    SKoBmpInfoHeader m_sInfo;
    bool m_bHeader;
    bool m_bPixels;
};
