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

class CKoRobotMovementMotorAddress;

// One register read of a set sent together: the motor it addresses, Get's
// arguments and, once the set has returned, its result.
struct SKoMotorRegisterGet
{
    const CKoRobotMovementMotorAddress* pAddress;
    unsigned short nRegister;
    void* pData;
    unsigned int nLength;
    int nResult;  // out
};

// One motor as requests address it: group, motor, an optional one-byte
// prefix (a finger's id) and the executor, on which it holds a reference.
// The joint and finger devices and their debug interfaces all reach their
// registers through one of these.
class CKoRobotMovementMotorAddress
{
public:
    CKoRobotMovementMotorAddress();
    ~CKoRobotMovementMotorAddress();

    CKoRobotMovementMotorAddress(const CKoRobotMovementMotorAddress&) = delete;
    CKoRobotMovementMotorAddress& operator=(const CKoRobotMovementMotorAddress&) = delete;

    // Stores the address and the executor (with a reference); sends nothing.
    // False without an executor or with a prefix longer than one byte.
    bool Attach(unsigned char byGroup, unsigned char byMotor, const unsigned char* pPrefix,
                unsigned int nPrefixLength, CKoRobotMovementTCPExecutor* pExecutor);

    int Get(unsigned short nRegister, void* pData, unsigned int nLength);
    // The reads one Get each would make (each on its own address), in the
    // same order on the wire and with the same results, all sent before the
    // first answer is awaited. Only for reads that are made whatever the
    // others answer.
    static void GetAll(SKoMotorRegisterGet* pGets, unsigned int nCount);
    // A write that waits for the controller's answer.
    int Set(unsigned short nRegister, const void* pData, unsigned int nLength);
    int ReadVersion(unsigned short nSubCmd, std::string& szVersion);
    // Drops the executor reference before the owner's other members go.
    void Detach();

    CKoRobotMovementTCPExecutor* GetExecutor() const { return m_pExecutor; }

private:
    CKoRobotMovementTCPExecutor* m_pExecutor;
    unsigned char m_byGroup;
    unsigned char m_byMotor;
    unsigned char m_byPrefix[1];
    unsigned int m_nPrefixLength;
};
