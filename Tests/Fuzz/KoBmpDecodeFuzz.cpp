// Feeds arbitrary bytes to the BMP decoder as a file held in memory. What it
// accepts must decode into a buffer of exactly the announced rows, at the
// unpadded row length and at a wider stride, without touching anything else.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KoBmpCodec.h"
#include "KoFuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pInput, size_t nSize)
{
    if (nSize > (64u << 20))
        return 0;
    CKoBmpDecoder decoder;
    if (!decoder.Open(pInput, static_cast<unsigned int>(nSize)))
        return 0;
    int nWidth = 0;
    int nHeight = 0;
    KoFuzzCheck(decoder.ReadHeader(nWidth, nHeight));
    KoFuzzCheck(nWidth > 0 && nHeight > 0);

    for (EKoNLImageType eType : {KO_NL_IMAGE_GRAY, KO_NL_IMAGE_BGR, KO_NL_IMAGE_BGRX})
    {
        const size_t nRow = size_t(nWidth) * (eType == KO_NL_IMAGE_GRAY ? 1 : eType == KO_NL_IMAGE_BGR ? 3 : 4);
        for (size_t nStride : {nRow, nRow + 3})
        {
            std::vector<unsigned char> out(nStride * size_t(nHeight));
            const bool bRead = decoder.ReadData(eType, out.data(), static_cast<unsigned int>(out.size()),
                                                static_cast<uint32_t>(nStride));
            // One byte short is always refused.
            if (bRead)
                KoFuzzCheck(!decoder.ReadData(eType, out.data(), static_cast<unsigned int>(out.size() - 1),
                                         static_cast<uint32_t>(nStride)));
        }
    }
    return 0;
}
