#pragma once

#include "KoRobotKernelDefine.h"

// Base64 with the standard alphabet and '=' padding.
namespace KoRobotTextCodec
{

// Writes 4 * ceil(nLength / 3) characters to szOut, without a terminator,
// and returns that count; 0 (nothing written) for a length of 0 or less, a
// null argument, or a length whose text would not fit an int.
KO_ROBOT_KERNEL_API int Base64Encode(const unsigned char* pData, int nLength, char* szOut);

// Decodes the text up to its terminator into pOut (3 bytes for every 4
// characters suffice) and returns the number of bytes written. Carriage
// returns, line feeds, spaces and tabs are passed over wherever they stand,
// so wrapped and indented text decodes. Decoding ends after the first group
// that carries padding. A final group of 2 or 3 characters without padding
// decodes as if it were padded. -1 for any other character outside the
// alphabet, padding in the first two places of a group or a lone final
// character (bytes of the groups before the fault stay written), and for a
// text whose bytes would not fit an int. 0 for a null argument.
KO_ROBOT_KERNEL_API int Base64Decode(const char* szText, unsigned char* pOut);

} // namespace KoRobotTextCodec
