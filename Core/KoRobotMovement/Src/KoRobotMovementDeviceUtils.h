#pragma once

#include <cstddef>
#include <string>

class CKoRobotMovementTCPExecutor;

// Small helpers that the device classes share.
namespace KoRobotMovementDeviceUtils
{
// Size of the version buffer a host passes to GetVersion, and of the name buffer of GetName.
const size_t c_nVersionBufferSize = 64;
const size_t c_nNameBufferSize = 256;

// Copies szText into szOut (nOutSize bytes), cut to fit and always NUL-terminated.
void CopyText(char* szOut, size_t nOutSize, const char* szText);

// Reads a device's version text with a custom get-register request. The
// answer is taken as a NUL-terminated text, never read beyond its end.
// Returns the request's code; szVersion changes only for a non-empty answer.
int ReadVersionText(CKoRobotMovementTCPExecutor* pExecutor, unsigned short nSubCmd, unsigned char byGroup,
                    unsigned char byMotor, unsigned char* pPrefix, unsigned int nPrefixLength,
                    std::string& szVersion);
}  // namespace KoRobotMovementDeviceUtils
