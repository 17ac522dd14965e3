/*
 * Routes register reads, writes and version queries for one motor to a TCP executor, and turns
 * device answers into bounded text. A CKoRobotMovementMotorAddress stores a group, a motor, an
 * optional one-byte prefix and a counted executor reference, all set by Attach. Get, Set and
 * ReadVersion each hand the executor a fresh stack copy of the prefix. GetAll batches the reads of
 * many addresses into runs that share one executor, then writes each result back into its entry.
 * Attach must have succeeded before any request, because requests call through the stored executor
 * directly.
 */
#include "KoRobotMovementDeviceUtils.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "IKoRobotMemoryBlock.h"
#include "KoRobotMovementTCPExecutor.h"

namespace KoRobotMovementDeviceUtils
{
void CopyText(char* szOut, size_t nOutSize, const char* szText)
{
    if (szOut == nullptr || nOutSize == 0)
        return;
    // The length is capped at nOutSize - 1 so the NUL always fits: with nOutSize 4 and "hello", it
    // copies "hel" and then the NUL. A null text gives an empty string.
    const size_t nLength = szText != nullptr ? strnlen(szText, nOutSize - 1) : 0;
    if (nLength > 0)
        memcpy(szOut, szText, nLength);
    szOut[nLength] = '\0';
}

int ReadVersionText(CKoRobotMovementTCPExecutor* pExecutor, unsigned short nSubCmd, unsigned char byGroup,
                    unsigned char byMotor, unsigned char* pPrefix, unsigned int nPrefixLength,
                    std::string& szVersion)
{
    IKoRobotMemoryBlock* pBlock = nullptr;
    // No request payload is sent. Any block the answer arrives in is released below, so this
    // function owns that reference.
    const int nResult =
        pExecutor->GetCustomMsg(2, nSubCmd, byGroup, byMotor, nullptr, 0, &pBlock, pPrefix, nPrefixLength);
    if (pBlock != nullptr)
    {
        unsigned int nSize = 0;
        const unsigned char* pData = pBlock->QueryMemory(nSize);
        if (pData != nullptr && nSize != 0)
        {
            const char* szText = reinterpret_cast<const char*>(pData);
            try
            {
                // The length stops at the first NUL or at nSize, whichever comes first, so an
                // answer without a NUL is never read past the block.
                szVersion.assign(szText, strnlen(szText, nSize));
            }
            catch (const std::bad_alloc&)
            {
                // Keep the earlier text.
            }
        }
        KoRefRelease(&pBlock);
    }
    // The request's code is returned whether or not text arrived. szVersion changes only when the
    // block held data.
    return nResult;
}
}  // namespace KoRobotMovementDeviceUtils

CKoRobotMovementMotorAddress::CKoRobotMovementMotorAddress()
    : m_pExecutor(nullptr),
      m_byGroup(0),
      m_byMotor(0),
      m_byPrefix{0},
      m_nPrefixLength(0)
{
}

CKoRobotMovementMotorAddress::~CKoRobotMovementMotorAddress()
{
    Detach();
}

void CKoRobotMovementMotorAddress::Detach()
{
    KoRefRelease(&m_pExecutor);
}

bool CKoRobotMovementMotorAddress::Attach(unsigned char byGroup, unsigned char byMotor, const unsigned char* pPrefix,
                                          unsigned int nPrefixLength, CKoRobotMovementTCPExecutor* pExecutor)
{
    // The prefix may be at most sizeof(m_byPrefix), one byte, and a nonzero length needs a
    // pointer. On refusal nothing changes and any earlier executor stays attached.
    if (pExecutor == nullptr || nPrefixLength > sizeof(m_byPrefix) || (nPrefixLength > 0 && pPrefix == nullptr))
        return false;
    m_byGroup = byGroup;
    m_byMotor = byMotor;
    m_nPrefixLength = nPrefixLength;
    if (nPrefixLength > 0)
        memcpy(m_byPrefix, pPrefix, nPrefixLength);
    // The new reference is taken before the old one is dropped, so attaching again to the same
    // executor cannot release its last reference in between.
    KoRefAdd(pExecutor);
    KoRefRelease(&m_pExecutor);
    m_pExecutor = pExecutor;
    return true;
}

int CKoRobotMovementMotorAddress::Get(unsigned short nRegister, void* pData, unsigned int nLength)
{
    // The executor takes a writable prefix; each request gets its own copy.
    unsigned char byPrefix[sizeof(m_byPrefix)];
    memcpy(byPrefix, m_byPrefix, sizeof(byPrefix));
    return m_pExecutor->GetRegister(static_cast<EKoRobotMovementProtocolRegister>(nRegister), m_byGroup, m_byMotor,
                                    pData, nLength, m_nPrefixLength > 0 ? byPrefix : nullptr, m_nPrefixLength);
}

void CKoRobotMovementMotorAddress::GetAll(SKoMotorRegisterGet* pGets, unsigned int nCount)
{
    // A limb's set-up reads fit; longer sets, or sets that change executor,
    // go out in runs, which changes only how many round trips they take.
    const unsigned int c_nRun = 40;
    SKoRobotMovementRegisterRead sReads[c_nRun];
    // Each read in a run gets its own prefix copy, because sReads hold pointers into these arrays
    // until GetRegisters returns.
    unsigned char byPrefix[c_nRun][sizeof(m_byPrefix)];
    unsigned int nFirst = 0;
    // A null array or a count of 0 sends nothing.
    while (pGets != nullptr && nFirst < nCount)
    {
        // A run starts with this entry's executor and grows while entries share it, up to c_nRun.
        // For example, 50 entries on one executor go out as 40 and then 10, while entries
        // alternating between executors A, B, A make three runs of one.
        CKoRobotMovementTCPExecutor* pExecutor = pGets[nFirst].pAddress->m_pExecutor;
        unsigned int nRun = 0;
        while (nFirst + nRun < nCount && nRun < c_nRun && pGets[nFirst + nRun].pAddress->m_pExecutor == pExecutor)
        {
            const SKoMotorRegisterGet& sGet = pGets[nFirst + nRun];
            const CKoRobotMovementMotorAddress& sAddress = *sGet.pAddress;
            memcpy(byPrefix[nRun], sAddress.m_byPrefix, sizeof(sAddress.m_byPrefix));
            sReads[nRun] = SKoRobotMovementRegisterRead{static_cast<EKoRobotMovementProtocolRegister>(sGet.nRegister),
                                                        sAddress.m_byGroup,
                                                        sAddress.m_byMotor,
                                                        sGet.pData,
                                                        sGet.nLength,
                                                        sAddress.m_nPrefixLength > 0 ? byPrefix[nRun] : nullptr,
                                                        sAddress.m_nPrefixLength,
                                                        0};
            ++nRun;
        }
        // GetRegisters fills each read's nResult, which the loop below copies back into the
        // matching entry.
        pExecutor->GetRegisters(sReads, nRun);
        for (unsigned int i = 0; i < nRun; ++i)
            pGets[nFirst + i].nResult = sReads[i].nResult;
        nFirst += nRun;
    }
}

int CKoRobotMovementMotorAddress::Set(unsigned short nRegister, const void* pData, unsigned int nLength)
{
    unsigned char byPrefix[sizeof(m_byPrefix)];
    memcpy(byPrefix, m_byPrefix, sizeof(byPrefix));
    return m_pExecutor->SetRegister(static_cast<EKoRobotMovementProtocolRegister>(nRegister), m_byGroup, m_byMotor,
                                    pData, nLength, true, m_nPrefixLength > 0 ? byPrefix : nullptr,
                                    m_nPrefixLength);
}

int CKoRobotMovementMotorAddress::ReadVersion(unsigned short nSubCmd, std::string& szVersion)
{
    unsigned char byPrefix[sizeof(m_byPrefix)];
    memcpy(byPrefix, m_byPrefix, sizeof(byPrefix));
    return KoRobotMovementDeviceUtils::ReadVersionText(m_pExecutor, nSubCmd, m_byGroup, m_byMotor,
                                                       m_nPrefixLength > 0 ? byPrefix : nullptr, m_nPrefixLength,
                                                       szVersion);
}
