// Base64 decoding of arbitrary text: never reads past the terminator, never
// writes past 3 bytes per 4 characters, and what it accepts re-encodes to a
// text that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KoRobotTextCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    // The text sits at the end of its own allocation.
    std::vector<char> vecText(pData, pData + nSize);
    vecText.push_back('\0');
    const size_t nTextLen = std::strlen(vecText.data());
    std::vector<unsigned char> vecOut((nTextLen + 3) / 4 * 3 + 1);
    const int nBytes = KoRobotTextCodec::Base64Decode(vecText.data(), vecOut.data());
    if (nBytes <= 0)
        return 0;
    if (static_cast<size_t>(nBytes) > vecOut.size() - 1)
        std::abort();

    std::vector<char> vecAgain((static_cast<size_t>(nBytes) + 2) / 3 * 4 + 1);
    const int nChars = KoRobotTextCodec::Base64Encode(vecOut.data(), nBytes, vecAgain.data());
    vecAgain[static_cast<size_t>(nChars)] = '\0';
    std::vector<unsigned char> vecBack(static_cast<size_t>(nBytes) + 3);
    if (KoRobotTextCodec::Base64Decode(vecAgain.data(), vecBack.data()) != nBytes ||
        std::memcmp(vecBack.data(), vecOut.data(), static_cast<size_t>(nBytes)) != 0)
        std::abort();
    return 0;
}
