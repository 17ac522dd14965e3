// The JPEG codec of a build without libjpeg-turbo (the Windows cross build):
// every encode and decode fails, so the image helpers report JPEG files and
// buffers as unreadable and unwritable instead of producing wrong data.

#include "KoJpegCodec.h"

bool CKoJpegEncoder::Encode(const SKoNLImageData&, uint32_t)
{
    m_vecEncoded.clear();
    return false;
}

const unsigned char* CKoJpegEncoder::GetEncodeData(unsigned int& nLength) const
{
    nLength = 0;
    return nullptr;
}

CKoJpegDecoder::CKoJpegDecoder() : m_pData(nullptr), m_nLength(0), m_pRecord(nullptr)
{
}

CKoJpegDecoder::~CKoJpegDecoder()
{
}

bool CKoJpegDecoder::Open(const char*)
{
    return false;
}

bool CKoJpegDecoder::Open(const unsigned char*, unsigned int)
{
    return false;
}

bool CKoJpegDecoder::ReadHeader(int& nWidth, int& nHeight) const
{
    nWidth = 0;
    nHeight = 0;
    return false;
}

bool CKoJpegDecoder::ReadData(EKoNLImageType, unsigned char*, unsigned int, uint32_t)
{
    return false;
}

void CKoJpegDecoder::Close()
{
}
