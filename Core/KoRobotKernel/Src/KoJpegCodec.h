#pragma once

#include <cstdint>
#include <vector>

#include "KoRobotImageDefine.h"

// Compresses images at quality 95 into memory. Rows are read nStride apart;
// 0 takes the stride from the buffer size (4-byte rounded rows when the
// buffer holds them).
class CKoJpegEncoder
{
public:
    CKoJpegEncoder() {}

    bool Encode(const SKoNLImageData& sImage, uint32_t nStride = 0);
    const unsigned char* GetEncodeData(unsigned int& nLength) const;

private:
    CKoJpegEncoder(const CKoJpegEncoder&) = delete;
    CKoJpegEncoder& operator=(const CKoJpegEncoder&) = delete;

    std::vector<unsigned char> m_vecEncoded;
};

struct SKoJpegDecodeRecord;

// Decompresses JPEG data held in memory (or read whole from a file) into a
// caller's buffer.
class CKoJpegDecoder
{
public:
    CKoJpegDecoder();
    ~CKoJpegDecoder();

    bool Open(const char* szPath);
    // The data must stay valid until Close.
    bool Open(const unsigned char* pData, unsigned int nLength);
    bool ReadHeader(int& nWidth, int& nHeight) const;
    // Writes rows nStride apart (0: rows rounded up to 4 bytes); refuses a
    // buffer that cannot hold the whole image.
    bool ReadData(EKoNLImageType eType, unsigned char* pOut, unsigned int nLength, uint32_t nStride = 0);
    void Close();

private:
    CKoJpegDecoder(const CKoJpegDecoder&) = delete;
    CKoJpegDecoder& operator=(const CKoJpegDecoder&) = delete;

    const unsigned char* m_pData;
    unsigned int m_nLength;
    std::vector<unsigned char> m_vecFile;
    SKoJpegDecodeRecord* m_pRecord;
};
