/*
 * Compresses images to JPEG in memory, and decompresses JPEG data from memory or a file, through
 * the libjpeg API. The encoder packs its arguments into a job and runs the library in
 * _RunCompress, whose destination manager appends the output in 4096-byte chunks to the encoder's
 * array. The decoder's Open creates a heap record holding the decompressor and its error manager,
 * reads the header in _RunOpen, and keeps the record until Close. ReadData then decompresses into
 * the caller's buffer through _RunDecompress. Every library error goes through KoJpegErrorExit to
 * the setjmp that last armed the record's or job's jump buffer.
 */
#include "KoJpegCodec.h"

#include <csetjmp>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

#include "KoRobotImageRows.h"

// Library errors leave the library through longjmp back into the codec, never
// as a C++ exception: nothing may unwind through the C library's frames. The
// functions that arm a jump buffer keep no object with a destructor alive
// across the library calls that may jump.

namespace
{

// Passed to jpeg_set_quality with baseline tables forced.
const int g_nQuality = 95;
// Size of the destination manager's staging chunk; also the slack added to the encoder's
// reservation.
const size_t g_nChunkSize = 4096;

// pub comes first: the library sees only &pub, and KoJpegErrorExit casts that pointer back to the
// whole struct to reach jmpBuffer.
struct SKoJpegErrorMgr
{
    jpeg_error_mgr pub;
    jmp_buf jmpBuffer;
};

// pub comes first for the same cast in the callbacks; pOutput is the array that receives the
// finished bytes.
struct SKoJpegDestMgr
{
    jpeg_destination_mgr pub;
    std::vector<unsigned char>* pOutput;
    JOCTET chunk[g_nChunkSize];
};

// Maps an image type to the colour space and component count the library reads or writes. CHANNEL3
// to CHANNEL6 are encoded as single-component grey and refused for decoding; any type not listed
// is refused both ways.
bool _ColourSpace(EKoNLImageType eType, bool bDecoding, J_COLOR_SPACE& eSpace, int& nComponents)
{
    switch (eType)
    {
    case KO_NL_IMAGE_RGB:
        eSpace = JCS_EXT_RGB;
        nComponents = 3;
        return true;
    case KO_NL_IMAGE_BGR:
        eSpace = JCS_EXT_BGR;
        nComponents = 3;
        return true;
    case KO_NL_IMAGE_CHANNEL3:
    case KO_NL_IMAGE_CHANNEL4:
    case KO_NL_IMAGE_CHANNEL5:
    case KO_NL_IMAGE_CHANNEL6:
        if (bDecoding)
            return false;
        eSpace = JCS_GRAYSCALE;
        nComponents = 1;
        return true;
    case KO_NL_IMAGE_GRAY:
        eSpace = JCS_GRAYSCALE;
        nComponents = 1;
        return true;
    case KO_NL_IMAGE_BGRX:
        eSpace = JCS_EXT_BGRX;
        nComponents = 4;
        return true;
    default:
        return false;
    }
}

// Appends bytes to the output; false when memory runs out. The exception
// stays inside this function.
bool _Append(std::vector<unsigned char>& vecOut, const JOCTET* pBytes, size_t nCount)
{
    try
    {
        vecOut.insert(vecOut.end(), pBytes, pBytes + nCount);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

// init_destination has nothing to do: set_destination_mgr already points the library at the chunk.
void stub(j_compress_ptr) {}

// Called by the library when the chunk is full: the whole chunk is appended and handed back empty.
// A failed append leaves through ERREXIT, which jumps out of the library instead of returning.
boolean empty_output_buffer(j_compress_ptr pInfo)
{
    SKoJpegDestMgr* pDest = reinterpret_cast<SKoJpegDestMgr*>(pInfo->dest);
    if (!_Append(*pDest->pOutput, pDest->chunk, g_nChunkSize))
        ERREXIT(pInfo, JERR_OUT_OF_MEMORY);
    pDest->pub.next_output_byte = pDest->chunk;
    pDest->pub.free_in_buffer = g_nChunkSize;
    return TRUE;
}

// Called from jpeg_finish_compress. Only the bytes written since the last flush, g_nChunkSize
// minus the free space, are appended.
void term_destination(j_compress_ptr pInfo)
{
    SKoJpegDestMgr* pDest = reinterpret_cast<SKoJpegDestMgr*>(pInfo->dest);
    const size_t nUsed = g_nChunkSize - pDest->pub.free_in_buffer;
    if (nUsed > 0 && !_Append(*pDest->pOutput, pDest->chunk, nUsed))
        ERREXIT(pInfo, JERR_OUT_OF_MEMORY);
}

// The manager and the output array must live until the compressor is finished, as _RunCompress's
// locals do.
void set_destination_mgr(j_compress_ptr pInfo, SKoJpegDestMgr* pDest, std::vector<unsigned char>* pOutput)
{
    pDest->pub.init_destination = stub;
    pDest->pub.empty_output_buffer = empty_output_buffer;
    pDest->pub.term_destination = term_destination;
    pDest->pub.next_output_byte = pDest->chunk;
    pDest->pub.free_in_buffer = g_nChunkSize;
    pDest->pOutput = pOutput;
    pInfo->dest = &pDest->pub;
}

}  // namespace

// Lets the library print its message, then returns to the armed codec call.
void KoJpegErrorExit(j_common_ptr pInfo)
{
    (*pInfo->err->output_message)(pInfo);
    // Valid because err points at pub, the first member of SKoJpegErrorMgr.
    SKoJpegErrorMgr* pErr = reinterpret_cast<SKoJpegErrorMgr*>(pInfo->err);
    longjmp(pErr->jmpBuffer, 1);
}

// Kept on the heap between Open and Close, so the decompressor and its err pointer into sError
// stay at one address across calls.
struct SKoJpegDecodeRecord
{
    jpeg_decompress_struct sInfo;
    SKoJpegErrorMgr sError;
};

namespace
{

struct SKoCompressJob
{
    const unsigned char* pBuffer;
    uint32_t nWidth;
    uint32_t nHeight;
    uint32_t nStride;
    J_COLOR_SPACE eSpace;
    int nComponents;
    std::vector<unsigned char>* pOutput;
};

// The library calls that may jump, kept apart from the callers' own
// variables so that no local lives in a register across setjmp.
bool _RunCompress(const SKoCompressJob* pJob)
{
    jpeg_compress_struct sInfo;
    SKoJpegErrorMgr sError;
    SKoJpegDestMgr sDest;
    sInfo.err = jpeg_std_error(&sError.pub);
    sError.pub.error_exit = KoJpegErrorExit;
    // Returns here with a nonzero value after a library error; the compressor is destroyed, and
    // Encode clears any partial output.
    if (setjmp(sError.jmpBuffer))
    {
        jpeg_destroy_compress(&sInfo);
        return false;
    }
    jpeg_create_compress(&sInfo);
    set_destination_mgr(&sInfo, &sDest, pJob->pOutput);

    sInfo.image_width = pJob->nWidth;
    sInfo.image_height = pJob->nHeight;
    sInfo.input_components = pJob->nComponents;
    sInfo.in_color_space = pJob->eSpace;
    jpeg_set_defaults(&sInfo);
    jpeg_set_quality(&sInfo, g_nQuality, TRUE);
    // Full-resolution chroma: robot images are inspected, not just viewed.
    sInfo.comp_info[0].h_samp_factor = 1;
    sInfo.comp_info[0].v_samp_factor = 1;

    jpeg_start_compress(&sInfo, TRUE);
    while (sInfo.next_scanline < sInfo.image_height)
    {
        // Rows lie nStride apart in the caller's buffer; the const_cast only satisfies the row
        // type, as the library reads input rows.
        JSAMPROW pRow = const_cast<unsigned char*>(pJob->pBuffer) + uint64_t(sInfo.next_scanline) * pJob->nStride;
        jpeg_write_scanlines(&sInfo, &pRow, 1);
    }
    jpeg_finish_compress(&sInfo);
    jpeg_destroy_compress(&sInfo);
    return true;
}

// Starts decompressing and reads the header; the record's decompressor is
// destroyed when that fails.
bool _RunOpen(SKoJpegDecodeRecord* pRecord, const unsigned char* pData, unsigned int nLength)
{
    pRecord->sInfo.err = jpeg_std_error(&pRecord->sError.pub);
    pRecord->sError.pub.error_exit = KoJpegErrorExit;
    // A jump destroys the half-built decompressor; the caller then deletes the record.
    if (setjmp(pRecord->sError.jmpBuffer))
    {
        jpeg_destroy_decompress(&pRecord->sInfo);
        return false;
    }
    jpeg_create_decompress(&pRecord->sInfo);
    jpeg_mem_src(&pRecord->sInfo, pData, nLength);
    jpeg_read_header(&pRecord->sInfo, TRUE);
    // A few bytes of header can announce an image of gigabytes.
    if (uint64_t(pRecord->sInfo.image_width) * pRecord->sInfo.image_height > KO_IMAGE_MAX_PIXELS)
    {
        // The product is taken in 64 bits; an oversized header is refused before any pixel memory
        // is used.
        jpeg_destroy_decompress(&pRecord->sInfo);
        return false;
    }
    return true;
}

struct SKoDecompressJob
{
    J_COLOR_SPACE eSpace;
    unsigned char* pOut;
    unsigned int nLength;
    uint32_t nStride;
};

bool _RunDecompress(SKoJpegDecodeRecord* pRecord, const SKoDecompressJob* pJob)
{
    jpeg_decompress_struct* pInfo = &pRecord->sInfo;
    // Re-arms the record's buffer for this call. A jump returns false and leaves the decompressor
    // for Close to destroy.
    if (setjmp(pRecord->sError.jmpBuffer))
        return false;

    pInfo->out_color_space = pJob->eSpace;
    jpeg_calc_output_dimensions(pInfo);
    const uint64_t nRowBytes = uint64_t(pInfo->output_width) * pInfo->output_components;
    // Unlike the BMP decoder, stride 0 here means rows rounded up to 4 bytes. Example: grey output
    // 3 wide and 2 high has nRowBytes 3 and stride 4, so nLength must be at least 8.
    const uint64_t nStride = pJob->nStride != 0 ? pJob->nStride : KoRoundUp4(nRowBytes);
    // Refused before any row is written: a partial image is no result.
    if (!KoRowsFit(nRowBytes, nStride, pInfo->output_height, pJob->nLength) ||
        nStride * pInfo->output_height > pJob->nLength)
        return false;

    jpeg_start_decompress(pInfo);
    while (pInfo->output_scanline < pInfo->output_height)
    {
        JSAMPROW pRow = pJob->pOut + uint64_t(pInfo->output_scanline) * nStride;
        jpeg_read_scanlines(pInfo, &pRow, 1);
    }
    return jpeg_finish_decompress(pInfo) == TRUE;
}

}  // namespace

bool CKoJpegEncoder::Encode(const SKoNLImageData& sImage, uint32_t nStride)
{
    // Cleared first, so that any refusal below leaves no earlier result for GetEncodeData.
    m_vecEncoded.clear();
    SKoCompressJob sJob{};
    if (sImage.pBuffer == nullptr || !_ColourSpace(sImage.eImageType, false, sJob.eSpace, sJob.nComponents))
        return false;
    // The library refuses an empty image itself; the row checks below need
    // at least one row.
    if (sImage.nWidth == 0 || sImage.nHeight == 0)
        return false;
    const uint64_t nRowBytes = uint64_t(sImage.nWidth) * sJob.nComponents;
    if (nStride == 0 && !KoImageStrideFromSize(sImage.nBufferSize, sImage.nHeight, nRowBytes, true, nStride))
        return false;
    if (!KoRowsFit(nRowBytes, nStride, sImage.nHeight, sImage.nBufferSize))
        return false;

    try
    {
        // Room for a typical high-quality result, so that the chunks rarely
        // move the array.
        m_vecEncoded.reserve(static_cast<size_t>(
            std::min<uint64_t>(nRowBytes * sImage.nHeight / 4 + g_nChunkSize, uint64_t(64) << 20)));
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }

    sJob.pBuffer = sImage.pBuffer;
    sJob.nWidth = sImage.nWidth;
    sJob.nHeight = sImage.nHeight;
    sJob.nStride = nStride;
    sJob.pOutput = &m_vecEncoded;
    if (!_RunCompress(&sJob))
    {
        // Bytes already flushed by a failed run are discarded.
        m_vecEncoded.clear();
        return false;
    }
    return true;
}

const unsigned char* CKoJpegEncoder::GetEncodeData(unsigned int& nLength) const
{
    nLength = static_cast<unsigned int>(m_vecEncoded.size());
    return m_vecEncoded.data();
}

CKoJpegDecoder::CKoJpegDecoder() : m_pData(nullptr), m_nLength(0), m_pRecord(nullptr) {}

CKoJpegDecoder::~CKoJpegDecoder()
{
    Close();
}

bool CKoJpegDecoder::Open(const char* szPath)
{
    // A decoder that is open must be Closed before another Open.
    if (szPath == nullptr || *szPath == '\0' || m_pRecord != nullptr)
        return false;
    FILE* pFile = std::fopen(szPath, "rb");
    if (pFile == nullptr)
        return false;
    bool bRead = false;
    long nLength = -1;
    if (std::fseek(pFile, 0, SEEK_END) == 0)
        nLength = std::ftell(pFile);
    if (nLength > 0 && static_cast<uint64_t>(nLength) <= UINT32_MAX && std::fseek(pFile, 0, SEEK_SET) == 0)
    {
        try
        {
            m_vecFile.resize(static_cast<size_t>(nLength));
            bRead = std::fread(m_vecFile.data(), 1, m_vecFile.size(), pFile) == m_vecFile.size();
        }
        catch (const std::bad_alloc&)
        {
            bRead = false;
        }
    }
    std::fclose(pFile);
    // The whole file stays in m_vecFile because the memory Open keeps reading from it until Close;
    // on failure, swapping with an empty array releases its memory.
    if (!bRead || !Open(m_vecFile.data(), static_cast<unsigned int>(m_vecFile.size())))
    {
        std::vector<unsigned char>().swap(m_vecFile);
        return false;
    }
    return true;
}

bool CKoJpegDecoder::Open(const unsigned char* pData, unsigned int nLength)
{
    if (pData == nullptr || nLength == 0 || m_pRecord != nullptr)
        return false;
    SKoJpegDecodeRecord* pRecord = new (std::nothrow) SKoJpegDecodeRecord;
    if (pRecord == nullptr)
        return false;
    if (!_RunOpen(pRecord, pData, nLength))
    {
        delete pRecord;
        return false;
    }
    // Only the pointer is kept: the caller's data must stay valid until Close.
    m_pData = pData;
    m_nLength = nLength;
    m_pRecord = pRecord;
    return true;
}

bool CKoJpegDecoder::ReadHeader(int& nWidth, int& nHeight) const
{
    if (m_pRecord == nullptr)
        return false;
    // The header's dimensions, read before any output colour space is chosen.
    nWidth = static_cast<int>(m_pRecord->sInfo.image_width);
    nHeight = static_cast<int>(m_pRecord->sInfo.image_height);
    return true;
}

bool CKoJpegDecoder::ReadData(EKoNLImageType eType, unsigned char* pOut, unsigned int nLength, uint32_t nStride)
{
    if (m_pRecord == nullptr || pOut == nullptr)
        return false;
    SKoDecompressJob sJob{JCS_UNKNOWN, pOut, nLength, nStride};
    int nComponents = 0;
    // nComponents is not used here; the output component count comes from the library in
    // _RunDecompress.
    if (!_ColourSpace(eType, true, sJob.eSpace, nComponents))
        return false;
    // A failure leaves the decoder open; Close destroys the decompressor.
    return _RunDecompress(m_pRecord, &sJob);
}

void CKoJpegDecoder::Close()
{
    // A second Close finds no record and only resets the fields and the file buffer.
    if (m_pRecord != nullptr)
    {
        jpeg_destroy_decompress(&m_pRecord->sInfo);
        delete m_pRecord;
        m_pRecord = nullptr;
    }
    m_pData = nullptr;
    m_nLength = 0;
    std::vector<unsigned char>().swap(m_vecFile);
}
