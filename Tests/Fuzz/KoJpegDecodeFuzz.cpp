// Feeds arbitrary bytes to the JPEG decoder. Library errors must come back
// as false results through the codec's error exit, and what decodes must
// stay inside the buffer it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KoFuzzCheck.h"
#include "KoJpegCodec.h"

namespace
{

// Decoding huge images says nothing new and only slows the run down.
const uint64_t g_nMaxFuzzPixels = uint64_t(1) << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pInput, size_t nSize)
{
    if (nSize < 2 || nSize > (16u << 20))
        return 0;
    // The first byte picks the output type, the rest is the stream; the
    // seed files under Tests/Fuzz/Seeds carry that byte in front of a JPEG.
    const EKoNLImageType types[] = {KO_NL_IMAGE_RGB, KO_NL_IMAGE_BGR, KO_NL_IMAGE_GRAY, KO_NL_IMAGE_BGRX};
    const EKoNLImageType eType = types[pInput[0] % 4];
    const uint32_t nComponents = eType == KO_NL_IMAGE_GRAY ? 1 : eType == KO_NL_IMAGE_BGRX ? 4 : 3;

    CKoJpegDecoder decoder;
    if (!decoder.Open(pInput + 1, static_cast<unsigned int>(nSize - 1)))
        return 0;
    int nWidth = 0;
    int nHeight = 0;
    KoFuzzCheck(decoder.ReadHeader(nWidth, nHeight));
    KoFuzzCheck(nWidth > 0 && nHeight > 0);
    if (uint64_t(nWidth) * uint64_t(nHeight) > g_nMaxFuzzPixels)
        return 0;
    const size_t nStride = (size_t(nWidth) * nComponents + 3) & ~size_t(3);
    std::vector<unsigned char> out(nStride * size_t(nHeight));
    // Short by one byte: refused before decoding, the decoder stays usable.
    KoFuzzCheck(!decoder.ReadData(eType, out.data(), static_cast<unsigned int>(out.size() - 1)));
    decoder.ReadData(eType, out.data(), static_cast<unsigned int>(out.size()));
    decoder.Close();
    return 0;
}
