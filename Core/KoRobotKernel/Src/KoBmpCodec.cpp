/*
 * Turns an in-memory image into a BMP file image, and reads BMP files from disk or memory back
 * into top-down pixel rows. The encoder writes the headers, a grey palette for one-channel images
 * and unpadded bottom-up rows into one array, which GetEncodeData hands out until the next Encode.
 * The decoder first checks both headers against the total length in _CheckHeaders, which fills a
 * pixel layout. It then copies the rows, from memory or from the open file, into its own unpadded
 * array. ReadHeader needs only the checked headers; ReadData needs the pixels as well. Each Open
 * starts by clearing both flags, so a failed Open leaves nothing of an earlier image readable.
 */
#include "KoBmpCodec.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "KoRobotImageRows.h"

namespace
{

// The two headers as they lie in the file, 14 + 40 = 54 bytes; the palette or the pixels follow
// them.
const uint32_t g_nHeadersSize = sizeof(SKoBmpFileHeader) + sizeof(SKoBmpInfoHeader);
const uint32_t g_nPaletteEntries = 256;

// Writes low byte first and moves the cursor past the value, so the file's byte order does not
// depend on the host's.
void _Put16(unsigned char*& p, uint16_t n)
{
    p[0] = static_cast<unsigned char>(n);
    p[1] = static_cast<unsigned char>(n >> 8);
    p += 2;
}

void _Put32(unsigned char*& p, uint32_t n)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(n >> (8 * i));
    p += 4;
}

// Reads low byte first and advances the cursor, mirroring _Put16 and _Put32.
uint16_t _Get16(const unsigned char*& p)
{
    const uint16_t n = static_cast<uint16_t>(p[0] | (p[1] << 8));
    p += 2;
    return n;
}

uint32_t _Get32(const unsigned char*& p)
{
    const uint32_t n = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    p += 4;
    return n;
}

// Written field by field rather than by copying the packed structs, so the 54 bytes come out
// little-endian on any host; p must have room for g_nHeadersSize bytes.
void _WriteHeaders(unsigned char* p, const SKoBmpFileHeader& sFile, const SKoBmpInfoHeader& sInfo)
{
    _Put16(p, sFile.bfType);
    _Put32(p, sFile.bfSize);
    _Put16(p, sFile.bfReserved1);
    _Put16(p, sFile.bfReserved2);
    _Put32(p, sFile.bfOffBits);
    _Put32(p, sInfo.biSize);
    _Put32(p, static_cast<uint32_t>(sInfo.biWidth));
    _Put32(p, static_cast<uint32_t>(sInfo.biHeight));
    _Put16(p, sInfo.biPlanes);
    _Put16(p, sInfo.biBitCount);
    _Put32(p, sInfo.biCompression);
    _Put32(p, sInfo.biSizeImage);
    _Put32(p, static_cast<uint32_t>(sInfo.biXPelsPerMeter));
    _Put32(p, static_cast<uint32_t>(sInfo.biYPelsPerMeter));
    _Put32(p, sInfo.biClrUsed);
    _Put32(p, sInfo.biClrImportant);
}

// Nothing is checked here: the caller must supply g_nHeadersSize readable bytes.
void _ReadHeaders(const unsigned char* p, SKoBmpFileHeader& sFile, SKoBmpInfoHeader& sInfo)
{
    sFile.bfType = _Get16(p);
    sFile.bfSize = _Get32(p);
    sFile.bfReserved1 = _Get16(p);
    sFile.bfReserved2 = _Get16(p);
    sFile.bfOffBits = _Get32(p);
    sInfo.biSize = _Get32(p);
    sInfo.biWidth = static_cast<int32_t>(_Get32(p));
    sInfo.biHeight = static_cast<int32_t>(_Get32(p));
    sInfo.biPlanes = _Get16(p);
    sInfo.biBitCount = _Get16(p);
    sInfo.biCompression = _Get32(p);
    sInfo.biSizeImage = _Get32(p);
    sInfo.biXPelsPerMeter = static_cast<int32_t>(_Get32(p));
    sInfo.biYPelsPerMeter = static_cast<int32_t>(_Get32(p));
    sInfo.biClrUsed = _Get32(p);
    sInfo.biClrImportant = _Get32(p);
}

const uint16_t g_nTypeBM = 0x4D42;

}  // namespace

bool CKoBmpEncoder::Encode(const SKoNLImageData& sImage, uint32_t nStride)
{
    const uint32_t nChannels = sImage.byChannel;
    // Only one, three or four bytes per pixel are written, as 8, 24 or 32 bits.
    if (sImage.pBuffer == nullptr || (nChannels != 1 && nChannels != 3 && nChannels != 4))
        return false;
    // Width and height go into signed 32-bit header fields, so larger values are refused along
    // with empty images.
    if (sImage.nWidth == 0 || sImage.nHeight == 0 || sImage.nWidth > INT32_MAX || sImage.nHeight > INT32_MAX)
        return false;

    const uint64_t nRowBytes = uint64_t(sImage.nWidth) * nChannels;
    // Without a stride, one is derived from the buffer size and height; either way, all rows must
    // then fit inside the buffer.
    if (nStride == 0 && !KoImageStrideFromSize(sImage.nBufferSize, sImage.nHeight, nRowBytes, false, nStride))
        return false;
    if (!KoRowsFit(nRowBytes, nStride, sImage.nHeight, sImage.nBufferSize))
        return false;

    // Example: a 3x2 RGB image has nRowBytes 9, 18 pixel bytes, no palette and offset 54, so the
    // file is 72 bytes; a grey image of the same size adds 1024 palette bytes, giving offset 1078
    // and 1084 bytes in all.
    const uint32_t nPalette = nChannels == 1 ? g_nPaletteEntries : 0;
    const uint64_t nPixelBytes = nRowBytes * sImage.nHeight;
    const uint64_t nOffset = g_nHeadersSize + 4 * nPalette;
    const uint64_t nFileSize = nOffset + nPixelBytes;
    if (nFileSize > UINT32_MAX)
        return false;

    // The fields not set below keep these initial values; width, height, bit count, image size and
    // palette counts are overwritten next.
    SKoBmpFileHeader sFile{g_nTypeBM, 0, 0, 0, 0};
    sFile.bfSize = static_cast<uint32_t>(nFileSize);
    sFile.bfOffBits = static_cast<uint32_t>(nOffset);
    SKoBmpInfoHeader sInfo{40, 0, 0, 1, 1, 0, 0, 0, 0, 2, 2};
    sInfo.biWidth = static_cast<int32_t>(sImage.nWidth);
    sInfo.biHeight = static_cast<int32_t>(sImage.nHeight);
    sInfo.biBitCount = static_cast<uint16_t>(8 * nChannels);
    // The pixel bytes actually written, so that the file's sizes agree with
    // each other whatever stride the image had in memory.
    sInfo.biSizeImage = static_cast<uint32_t>(nPixelBytes);
    sInfo.biClrUsed = nPalette;
    sInfo.biClrImportant = nPalette;

    try
    {
        // Every byte is written below; an encoder that is used again keeps
        // its array and is not filled twice.
        m_vecEncoded.resize(static_cast<size_t>(nFileSize));
    }
    catch (const std::bad_alloc&)
    {
        m_vecEncoded.clear();
        return false;
    }
    unsigned char* pOut = m_vecEncoded.data();
    _WriteHeaders(pOut, sFile, sInfo);
    pOut += g_nHeadersSize;
    // Palette entry i has all four bytes equal to i, so an 8-bit pixel value i reads back as grey
    // level i.
    for (uint32_t i = 0; i < nPalette; ++i)
    {
        std::memset(pOut, static_cast<int>(i), 4);
        pOut += 4;
    }

    // BMP pixels are blue, green, red: an RGB image is turned round on the
    // way out so that it reloads with its own colours.
    const bool bSwap = sImage.eImageType == KO_NL_IMAGE_RGB && nChannels == 3;
    // The bottom row is written first, as a positive header height declares, and rows lie
    // nRowBytes apart in the file without padding.
    for (uint32_t nRow = sImage.nHeight; nRow-- > 0;)
    {
        const unsigned char* pIn = sImage.pBuffer + uint64_t(nRow) * nStride;
        if (!bSwap)
        {
            std::memcpy(pOut, pIn, static_cast<size_t>(nRowBytes));
        }
        else
        {
            // Exchanges the first and third byte of each pixel while copying.
            for (uint32_t x = 0; x < sImage.nWidth; ++x)
            {
                pOut[3 * x] = pIn[3 * x + 2];
                pOut[3 * x + 1] = pIn[3 * x + 1];
                pOut[3 * x + 2] = pIn[3 * x];
            }
        }
        pOut += nRowBytes;
    }
    return true;
}

// Returns the last encoded file. Encode's early refusals leave it untouched; only a failed
// allocation empties it.
const unsigned char* CKoBmpEncoder::GetEncodeData(unsigned int& nLength) const
{
    nLength = static_cast<unsigned int>(m_vecEncoded.size());
    return m_vecEncoded.data();
}

// The info header holds placeholder values until _CheckHeaders stores a checked one.
CKoBmpDecoder::CKoBmpDecoder() : m_sInfo{40, 0, 0, 1, 1, 0, 0, 0, 0, 2, 2}, m_bHeader(false), m_bPixels(false) {}

void CKoBmpDecoder::_Reset()
{
    // The pixel array keeps its memory for the next image of a decoder used
    // again; only the flags say whether it holds one.
    m_bHeader = false;
    m_bPixels = false;
}

bool CKoBmpDecoder::_CheckHeaders(const unsigned char* pHeaders, uint64_t nTotalLength, SKoPixelLayout& sLayout)
{
    SKoBmpFileHeader sFile;
    SKoBmpInfoHeader sInfo;
    _ReadHeaders(pHeaders, sFile, sInfo);

    // bfSize must equal the exact total length, so truncated or lengthened data is refused.
    if (sFile.bfType != g_nTypeBM || sFile.bfSize != nTotalLength)
        return false;
    // Later header versions are longer; their first 40 bytes read the same.
    if (sInfo.biSize < sizeof(SKoBmpInfoHeader))
        return false;
    // Rows bottom-up only, and no image larger than the decoders produce.
    if (sInfo.biWidth <= 0 || sInfo.biHeight <= 0)
        return false;
    // The product is taken in 64 bits, so huge header values cannot wrap past the pixel cap.
    if (uint64_t(sInfo.biWidth) * uint64_t(sInfo.biHeight) > KO_IMAGE_MAX_PIXELS)
        return false;
    if (sInfo.biCompression != 0)
        return false;
    if (sInfo.biBitCount != 8 && sInfo.biBitCount != 24 && sInfo.biBitCount != 32)
        return false;

    const uint64_t nHeight = uint64_t(sInfo.biHeight);
    // Example: width 3 at 24 bits gives nPacked 9 and nPadded 12. With height 2, a biSizeImage of
    // 18 picks stride 9, 24 picks stride 12, and any other nonzero value is refused.
    const uint64_t nPacked = uint64_t(sInfo.biWidth) * (sInfo.biBitCount / 8);
    const uint64_t nPadded = KoRoundUp4(nPacked);
    const uint64_t nOffset = sFile.bfOffBits;
    // The pixels may not start inside the headers, nor past the end of the data.
    if (nOffset < sizeof(SKoBmpFileHeader) + uint64_t(sInfo.biSize) || nOffset > nTotalLength)
        return false;
    const uint64_t nAvailable = nTotalLength - nOffset;

    // The kit writes unpadded rows, other programs pad them to 4 bytes; the
    // image size tells which. Without one, padded rows are what the format
    // prescribes.
    uint64_t nStride = 0;
    // When biSizeImage is 0 and padded rows would overrun the data, packed rows are assumed; the
    // check below still refuses them if those do not fit either.
    if (sInfo.biSizeImage == 0)
        nStride = nPadded * nHeight <= nAvailable ? nPadded : nPacked;
    else if (sInfo.biSizeImage == nPacked * nHeight)
        nStride = nPacked;
    else if (sInfo.biSizeImage == nPadded * nHeight)
        nStride = nPadded;
    else
        return false;
    const uint64_t nImageBytes = nStride * nHeight;
    if (nImageBytes > nAvailable || nImageBytes > UINT32_MAX)
        return false;

    sLayout.nRowBytes = static_cast<uint32_t>(nPacked);
    sLayout.nFileStride = static_cast<uint32_t>(nStride);
    sLayout.nOffset = static_cast<uint32_t>(nOffset);
    sLayout.nImageBytes = static_cast<uint32_t>(nImageBytes);

    m_vecFileHeader.assign(pHeaders, pHeaders + sizeof(SKoBmpFileHeader));
    m_vecInfoHeader.assign(pHeaders + sizeof(SKoBmpFileHeader), pHeaders + g_nHeadersSize);
    // The stored header records the image size found in the data, even when the file gave 0.
    sInfo.biSizeImage = static_cast<uint32_t>(nImageBytes);
    m_sInfo = sInfo;
    m_bHeader = true;
    return true;
}

bool CKoBmpDecoder::_AllocPixels(const SKoPixelLayout& sLayout)
{
    try
    {
        // One unpadded row per image row; the height is positive because _CheckHeaders has passed.
        m_vecPixels.resize(uint64_t(sLayout.nRowBytes) * static_cast<uint32_t>(m_sInfo.biHeight));
    }
    catch (const std::bad_alloc&)
    {
        m_vecPixels.clear();
        return false;
    }
    return true;
}

bool CKoBmpDecoder::_TakePixels(const unsigned char* pArea, const SKoPixelLayout& sLayout)
{
    if (!_AllocPixels(sLayout))
        return false;
    const uint32_t nHeight = static_cast<uint32_t>(m_sInfo.biHeight);
    unsigned char* pOut = m_vecPixels.data();
    // The file's last row, at (height - 1) x stride, becomes the array's first. _CheckHeaders has
    // bounded nImageBytes by the data after the offset.
    for (uint32_t nRow = nHeight; nRow-- > 0;)
    {
        std::memcpy(pOut, pArea + uint64_t(nRow) * sLayout.nFileStride, sLayout.nRowBytes);
        pOut += sLayout.nRowBytes;
    }
    m_bPixels = true;
    return true;
}

bool CKoBmpDecoder::_ReadPixels(FILE* pFile, const SKoPixelLayout& sLayout)
{
    if (!_AllocPixels(sLayout))
        return false;
    const uint32_t nHeight = static_cast<uint32_t>(m_sInfo.biHeight);
    // Each row goes straight to its place, the file's first row to the
    // array's last; the padding behind a row is skipped.
    const uint32_t nPadding = sLayout.nFileStride - sLayout.nRowBytes;
    // nPadding is stride minus row bytes, at most 3 because the stride is packed or rounded up to
    // 4, so this buffer holds it.
    unsigned char padding[4];
    for (uint32_t nRow = nHeight; nRow-- > 0;)
    {
        // Any short read fails the whole Open: m_bPixels stays false, although m_bHeader remains
        // set by the check.
        if (std::fread(m_vecPixels.data() + uint64_t(nRow) * sLayout.nRowBytes, 1, sLayout.nRowBytes, pFile) !=
                sLayout.nRowBytes ||
            (nPadding != 0 && std::fread(padding, 1, nPadding, pFile) != nPadding))
            return false;
    }
    m_bPixels = true;
    return true;
}

bool CKoBmpDecoder::Open(const char* szPath)
{
    _Reset();
    if (szPath == nullptr || *szPath == '\0')
        return false;
    FILE* pFile = std::fopen(szPath, "rb");
    if (pFile == nullptr)
        return false;

    bool bOk = false;
    unsigned char headers[g_nHeadersSize];
    long nLength = -1;
    SKoPixelLayout sLayout{};
    if (std::fseek(pFile, 0, SEEK_END) == 0)
        nLength = std::ftell(pFile);
    // The file must hold at least both headers and have a length that fits 32 bits; the checked
    // offset then positions it at the rows.
    if (nLength >= static_cast<long>(g_nHeadersSize) && static_cast<uint64_t>(nLength) <= UINT32_MAX &&
        std::fseek(pFile, 0, SEEK_SET) == 0 && std::fread(headers, 1, g_nHeadersSize, pFile) == g_nHeadersSize &&
        _CheckHeaders(headers, static_cast<uint64_t>(nLength), sLayout) &&
        std::fseek(pFile, static_cast<long>(sLayout.nOffset), SEEK_SET) == 0)
    {
        bOk = _ReadPixels(pFile, sLayout);
    }
    std::fclose(pFile);
    return bOk;
}

bool CKoBmpDecoder::Open(const unsigned char* pData, unsigned int nLength)
{
    _Reset();
    // Data no longer than the headers has no pixels, and is refused before any header is read.
    if (pData == nullptr || nLength <= g_nHeadersSize)
        return false;
    SKoPixelLayout sLayout{};
    if (!_CheckHeaders(pData, nLength, sLayout))
        return false;
    // _CheckHeaders has ensured that nImageBytes after nOffset lies within nLength, so the row
    // copies stay inside pData.
    return _TakePixels(pData + sLayout.nOffset, sLayout);
}

bool CKoBmpDecoder::ReadHeader(int& nWidth, int& nHeight) const
{
    // Only the header flag is needed: after a path Open whose pixel read failed, this still gives
    // the size while ReadData refuses.
    if (!m_bHeader)
        return false;
    nWidth = m_sInfo.biWidth;
    nHeight = m_sInfo.biHeight;
    return true;
}

bool CKoBmpDecoder::ReadData(EKoNLImageType eType, unsigned char* pOut, unsigned int nLength, uint32_t nStride)
{
    if (!m_bPixels || pOut == nullptr)
        return false;
    // The pixels are handed out as stored: grey from 8-bit files, blue,
    // green, red from 24-bit files, and the four bytes of 32-bit files.
    const bool bMatch = (eType == KO_NL_IMAGE_GRAY && m_sInfo.biBitCount == 8) ||
                        (eType == KO_NL_IMAGE_BGR && m_sInfo.biBitCount == 24) ||
                        (eType == KO_NL_IMAGE_BGRX && m_sInfo.biBitCount == 32);
    if (!bMatch)
        return false;
    const uint32_t nHeight = static_cast<uint32_t>(m_sInfo.biHeight);
    // The array holds height rows of equal length, so the division gives one unpadded row; the
    // height is nonzero whenever m_bPixels is set.
    const uint32_t nRowBytes = static_cast<uint32_t>(m_vecPixels.size() / nHeight);
    if (nStride == 0)
        nStride = nRowBytes;
    // Example: 3x2 at 24 bits gives nRowBytes 9. With stride 12, nLength must be at least 24,
    // since the last row is counted at full stride; with stride 0, at least 18.
    if (nStride < nRowBytes || uint64_t(nStride) * nHeight > nLength)
        return false;
    // Unpadded rows match the array exactly, so one copy suffices.
    if (nStride == nRowBytes)
    {
        std::memcpy(pOut, m_vecPixels.data(), m_vecPixels.size());
        return true;
    }
    const unsigned char* pIn = m_vecPixels.data();
    for (uint32_t nRow = 0; nRow < nHeight; ++nRow)
    {
        std::memcpy(pOut + uint64_t(nRow) * nStride, pIn, nRowBytes);
        pIn += nRowBytes;
    }
    return true;
}

// Nothing is released: the decoded image stays readable until the next Open clears the flags.
void CKoBmpDecoder::Close() {}
