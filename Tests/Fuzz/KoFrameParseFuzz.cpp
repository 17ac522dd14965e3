// Feeds arbitrary bytes to the frame reader, as the receive loop would hand
// it a block of whatever size the length field announced, and checks that
// what it accepts is a frame the writer would have produced.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KoFuzzCheck.h"
#include "KoRobotMovementInnerUtils.h"
#include "KoRobotMovementProtocolDefine.h"

using namespace KoRobotMovementInnerUtils;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pInput, size_t nSize)
{
    if (nSize > KO_FRAME_MAX_SIZE)
        return 0;

    // An exactly sized copy, so that any read past the buffer is caught.
    std::vector<unsigned char> vBuffer(pInput, pInput + nSize);
    unsigned char* pBuffer = vBuffer.empty() ? nullptr : vBuffer.data();

    SKoRobotMovementEthernetProtocolData sFrame;
    std::memset(&sFrame, 0xA5, sizeof(sFrame));
    const SKoRobotMovementEthernetProtocolData sUntouched = sFrame;
    const bool bParsed = ParseCommand(pBuffer, static_cast<unsigned int>(nSize), sFrame);

    SKoProtocolInfo sInfo;
    GetControllerProtocolInfo(sInfo);
    unsigned int nFrameSize = 0;
    const bool bSized = nSize >= KO_FRAME_HEADER_SIZE &&
                        GetProtocolFrameSize(sInfo, pBuffer, static_cast<unsigned int>(nSize), nFrameSize);

    if (!bParsed)
    {
        KoFuzzCheck(std::memcmp(&sFrame, &sUntouched, sizeof(sFrame)) == 0);
        return 0;
    }

    // The cutter would have cut exactly this buffer.
    KoFuzzCheck(bSized && nFrameSize == nSize);
    KoFuzzCheck(sFrame.pData == pBuffer + KO_FRAME_HEADER_SIZE);
    KoFuzzCheck(static_cast<size_t>(sFrame.nDataLength) + KO_FRAME_OVERHEAD_SIZE == nSize);

    // Touch every data byte the record claims, then split it as an answer.
    unsigned int nSum = 0;
    for (uint32_t i = 0; i < sFrame.nDataLength; ++i)
        nSum += sFrame.pData[i];
    (void)nSum;
    int nResult = 0;
    unsigned char* pPayload = nullptr;
    unsigned int nPayload = 0;
    if (ParseAnswer(sFrame, nResult, pPayload, nPayload))
        KoFuzzCheck(pPayload + nPayload == pBuffer + nSize - KO_FRAME_TAIL_SIZE);
    else
        KoFuzzCheck(nResult == -12 && sFrame.nDataLength < KO_FRAME_RESULT_CODE_SIZE);

    // Writing the parsed record again gives back the same bytes.
    unsigned int nPackedSize = 0;
    KoFuzzCheck(PackageCommand(sFrame, nullptr, &nPackedSize) && nPackedSize == nSize);
    std::vector<unsigned char> vPacked(nPackedSize);
    KoFuzzCheck(PackageCommand(sFrame, vPacked.data(), &nPackedSize));
    KoFuzzCheck(vPacked == vBuffer);
    return 0;
}
