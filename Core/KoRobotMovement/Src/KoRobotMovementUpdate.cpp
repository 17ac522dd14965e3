/*
 * Runs a firmware update of one attached device through the executor. AttachDeivce works out the
 * device's group and motor address from its type, and Update later copies that address under
 * m_mutex and runs without the lock. Update works in this order: it asks the device to enter
 * update mode, waits until it reports the wanted running system and update status, then sends the
 * file's size and name, the file in chunks, and an MD5 digest. After that it waits for the device
 * to leave its update state and restart into the application. All register reads go through
 * _ReadValue, which picks the controller's register for group 0 and the device's register
 * otherwise.
 */
#include "KoRobotMovementUpdate.h"

#include <chrono>
#include <cstring>
#include <limits>

#include <sys/stat.h>

#include "IKoRobotMovementControlDevice.h"
#include "IKoRobotMovementHandDevice.h"
#include "IKoRobotMovementJoint.h"
#include "IKoRobotMovementLimbs.h"
#include "IKoRobotThread.h"
#include "KoRobotMovementInnerUtils.h"
#include "KoRobotMovementPrint.h"
#include "KoRobotMovementProtocolDefine.h"
#include "KoRobotMovementTCPExecutor.h"
#include "md5.h"

namespace
{

// Sub-commands of the update command.
enum EKoUpdateSubCmd : unsigned short
{
    // Update sends these in the order Enter, FileInfo, Chunk (repeated), Digest.
    eKoUpdateFileInfo = 1,
    eKoUpdateChunk = 2,
    eKoUpdateDigest = 3,
    eKoUpdateEnter = 4,
};

// Registers read during an update: the controller's, then every other device's.
const unsigned short c_nControlUpdateStatusRegister = 1003;
// These numbers are read when the group is not 0; the 100x numbers above are read only for group
// 0, the controller.
const unsigned short c_nDeviceUpdateStatusRegister = 7;
const unsigned short c_nControlRunningSystemRegister = 1004;
const unsigned short c_nDeviceRunningSystemRegister = 18;

// Running systems and update states as the device reports them.
const int c_nSystemBootLoader = 1;
const int c_nSystemApplication = 2;
const int c_nStatusNormal = 0;
const int c_nStatusUpdateInBootLoader = 3;
const int c_nStatusUpdateInApplication = 4;

// Address of a device that is not in any limb.
const unsigned char c_byNoLimbGroup = 255;

const int c_nResultOk = 0;
const int c_nResultUnknown = -1;
// _WaitRebootSystem takes a read failing with this code to mean the device is restarting, and it
// reconnects.
const int c_nResultBroken = -7;
const int c_nResultInvalidFile = -11;
const int c_nResultWaitSystem = -13;
const int c_nResultSystemState = -14;
const int c_nResultOpenFile = -15;
const int c_nResultNullPointer = -16;
const int c_nResultOutOfRange = -18;

const float c_fEndProgress = 100.0f;

// Writes little-endian: 0x01020304 becomes the bytes 04 03 02 01.
void _PutU32(unsigned char* pOut, uint32_t nValue)
{
    pOut[0] = static_cast<unsigned char>(nValue);
    pOut[1] = static_cast<unsigned char>(nValue >> 8);
    pOut[2] = static_cast<unsigned char>(nValue >> 16);
    pOut[3] = static_cast<unsigned char>(nValue >> 24);
}

// Reads four little-endian bytes as a signed value, so FF FF FF FF gives -1.
int32_t _GetI32(const unsigned char* pIn)
{
    const uint32_t nValue = static_cast<uint32_t>(pIn[0]) | (static_cast<uint32_t>(pIn[1]) << 8) |
                            (static_cast<uint32_t>(pIn[2]) << 16) | (static_cast<uint32_t>(pIn[3]) << 24);
    return static_cast<int32_t>(nValue);
}

double _ElapsedMs(const std::chrono::steady_clock::time_point& tStart)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tStart).count();
}

}  // namespace

// If _Init fails (null executor), the object is released, *ppUpdate is set to null and the call
// returns false.
bool CKoRobotMovementUpdate::CreateInstance(CKoRobotMovementTCPExecutor* pExecutor, IKoRobotMovementUpdate** ppUpdate)
{
    if (ppUpdate == nullptr)
        return false;
    CKoRobotMovementUpdate* pUpdate = KO_NEW CKoRobotMovementUpdate();
    if (pUpdate != nullptr && !pUpdate->_Init(pExecutor))
        KoRefRelease(&pUpdate);
    *ppUpdate = pUpdate;
    return pUpdate != nullptr;
}

CKoRobotMovementUpdate::CKoRobotMovementUpdate()
    : m_pDevice(nullptr), m_pExecutor(nullptr), m_byGroup(0), m_byMotor(0)
{
}

CKoRobotMovementUpdate::~CKoRobotMovementUpdate()
{
    // Drops the reference that _Init took.
    KoRefRelease(&m_pExecutor);
}

bool CKoRobotMovementUpdate::_Init(CKoRobotMovementTCPExecutor* pExecutor)
{
    if (pExecutor == nullptr)
        return false;
    m_pExecutor = pExecutor;
    // The executor is held with its own reference until destruction.
    KoRefAdd(m_pExecutor);
    return true;
}

// Only one device can be attached at a time: a second attach or a null device gives -1. The
// dynamic_cast checks that the object really has the interface its reported type implies.
int CKoRobotMovementUpdate::AttachDeivce(IKoRobotMovementDevice* pDevice)
{
    std::lock_guard<CKoRobotLock> lock(m_mutex);
    if (m_pDevice != nullptr || pDevice == nullptr)
        return c_nResultUnknown;

    unsigned char byGroup = 0;
    unsigned char byMotor = 0;
    switch (pDevice->GetDeviceType())
    {
    case EKoRobotMovementDeviceType_Control:
        if (dynamic_cast<IKoRobotMovementControlDevice*>(pDevice) == nullptr)
            return c_nResultUnknown;
        break;
    case EKoRobotMovementDeviceType_Joint:
    {
        IKoRobotMovementJoint* pJoint = dynamic_cast<IKoRobotMovementJoint*>(pDevice);
        if (pJoint == nullptr)
            return c_nResultUnknown;
        IKoRobotMovementLimbs* pParent = pJoint->GetParent();
        // A joint without a parent limb is addressed with group 255; the controller keeps group 0
        // and motor 0.
        byGroup = (pParent != nullptr) ? pParent->GetLimbsType() : c_byNoLimbGroup;
        byMotor = pJoint->GetRobotJointType();
        break;
    }
    case EKoRobotMovementDeviceType_Hand:
    {
        IKoRobotMovementHandDevice* pHand = dynamic_cast<IKoRobotMovementHandDevice*>(pDevice);
        if (pHand == nullptr)
            return c_nResultUnknown;
        byGroup = pHand->GetHandType();
        byMotor = c_byHandMotor;
        break;
    }
    default:
        // A finger is updated with its hand.
        return c_nResultUnknown;
    }

    m_pDevice = pDevice;
    m_byGroup = byGroup;
    m_byMotor = byMotor;
    return c_nResultOk;
}

// This only clears the stored address. An Update already running keeps the copies it made.
int CKoRobotMovementUpdate::DetachDevice()
{
    std::lock_guard<CKoRobotLock> lock(m_mutex);
    m_pDevice = nullptr;
    m_byGroup = 0;
    m_byMotor = 0;
    return c_nResultOk;
}

void CKoRobotMovementUpdate::_Notify(IKoRobotMovementUpdateMsgNotify* pNotify, float fProgress, const char* szText)
{
    if (pNotify != nullptr)
        pNotify->OnUpdateProgress(fProgress, szText);
}

// Returns nDefault when the request fails or the reply is shorter than four bytes. The request's
// own code goes to pnResult, so a caller can tell a lost connection from a real value.
int CKoRobotMovementUpdate::_ReadValue(unsigned char byGroup, unsigned char byMotor, unsigned short nControlRegister,
                                       unsigned short nDeviceRegister, int nDefault, int* pnResult)
{
    const unsigned short nRegister = (byGroup == 0) ? nControlRegister : nDeviceRegister;
    IKoRobotMemoryBlock* pReply = nullptr;
    const int nResult = m_pExecutor->GetCustomMsg(EKoFrameCmdGetRegister, nRegister, byGroup, byMotor, nullptr, 0,
                                                  &pReply, nullptr, 0);
    int nValue = nDefault;
    if (nResult == c_nResultOk && pReply != nullptr)
    {
        unsigned int nSize = 0;
        const unsigned char* pMemory = pReply->QueryMemory(nSize);
        if (pMemory != nullptr && nSize >= sizeof(int32_t))
            nValue = _GetI32(pMemory);
    }
    KoRefRelease(&pReply);
    if (pnResult != nullptr)
        *pnResult = nResult;
    return nValue;
}

int CKoRobotMovementUpdate::_ReadUpdateStatus(unsigned char byGroup, unsigned char byMotor, int* pnResult)
{
    // The default -1 matches no status constant, so a failed read counts neither as normal nor as
    // an update state.
    return _ReadValue(byGroup, byMotor, c_nControlUpdateStatusRegister, c_nDeviceUpdateStatusRegister, -1, pnResult);
}

int CKoRobotMovementUpdate::_ReadRunningSystem(unsigned char byGroup, unsigned char byMotor, int* pnResult)
{
    // The default 0 matches neither the boot loader (1) nor the application (2), so a failed read
    // never ends the wait early.
    return _ReadValue(byGroup, byMotor, c_nControlRunningSystemRegister, c_nDeviceRunningSystemRegister, 0, pnResult);
}

int CKoRobotMovementUpdate::_SendUpdateMsg(unsigned char byGroup, unsigned char byMotor, unsigned short nSubCmd,
                                           void* pData, unsigned int nLength)
{
    return m_pExecutor->SetCustomMsg(EKoFrameCmdUpdate, nSubCmd, byGroup, byMotor, pData, nLength, true, nullptr, 0);
}

// Polls the running system about every millisecond until nTimeLimitMs passes, returning 0 at the
// first match or -13 when time runs out. Failures other than -7 just sleep and retry. The entering
// and restarted messages are each sent once per drop of the connection.
int CKoRobotMovementUpdate::_WaitRebootSystem(unsigned char byGroup, unsigned char byMotor, int nWantedSystem,
                                              IKoRobotMovementUpdateMsgNotify* pNotify, float fProgress,
                                              unsigned int nTimeLimitMs)
{
    // The steady clock: a wall-clock step must neither cut the wait short
    // nor stretch it.
    const auto tStart = std::chrono::steady_clock::now();
    bool bEntering = false;
    while (_ElapsedMs(tStart) < static_cast<double>(nTimeLimitMs))
    {
        int nResult = c_nResultOk;
        const int nSystem = _ReadRunningSystem(byGroup, byMotor, &nResult);
        if (nResult == c_nResultBroken)
        {
            if (!bEntering)
                _Notify(pNotify, fProgress, "设备正在进入BootLoader");
            bEntering = true;
            // The result is not checked; the next read shows whether the connection came back.
            m_pExecutor->ReConnect();
            KoSleep(1);
            continue;
        }
        if (nResult == c_nResultOk)
        {
            if (bEntering)
            {
                _Notify(pNotify, fProgress, "设备重启成功");
                bEntering = false;
            }
            if (nSystem == nWantedSystem)
            {
                _Notify(pNotify, fProgress,
                        (nWantedSystem == c_nSystemBootLoader) ? "设备已进入BootLoader" : "设备已进入应用");
                return c_nResultOk;
            }
        }
        KoSleep(1);
    }
    return c_nResultWaitSystem;
}

// A failed read returns -1, which is not an update state, so a device that has already dropped the
// connection counts as having left. The wait gives -13 after c_nLeaveUpdateWaitMs.
int CKoRobotMovementUpdate::_WaitLeaveUpdateState(unsigned char byGroup, unsigned char byMotor)
{
    // The device normally restarts at once; a device that keeps answering
    // from its update state must not keep this thread (and the controller)
    // busy for ever.
    const auto tStart = std::chrono::steady_clock::now();
    for (;;)
    {
        const int nStatus = _ReadUpdateStatus(byGroup, byMotor, nullptr);
        if (nStatus != c_nStatusUpdateInBootLoader && nStatus != c_nStatusUpdateInApplication)
            return c_nResultOk;
        if (_ElapsedMs(tStart) >= static_cast<double>(c_nLeaveUpdateWaitMs))
            return c_nResultWaitSystem;
        KoSleep(c_nLeaveUpdatePollMs);
    }
}

int CKoRobotMovementUpdate::_SendFileInfo(unsigned char byGroup, unsigned char byMotor, uint32_t nFileSize,
                                          const char* szFile)
{
    // The whole field is defined: the name, then zeros up to its end.
    unsigned char byInfo[sizeof(uint32_t) + c_nFileNameSize];
    std::memset(byInfo, 0, sizeof(byInfo));
    // Example: a file of 70000 bytes named a.bin gives 70 11 01 00, then the bytes of a.bin, then
    // zeros.
    _PutU32(byInfo, nFileSize);

    char szName[256] = {0};
    if (KoRobotMovementInnerUtils::GetPureName(szFile, szName) != 0)
    {
        // A bare file name has no folder to cut off: it is the name.
        std::strncpy(szName, szFile, sizeof(szName) - 1);
        szName[sizeof(szName) - 1] = '\0';
    }
    // strnlen caps the copy at the field width, so a name that long or longer fills the field with
    // no terminating zero.
    const size_t nNameLength = strnlen(szName, c_nFileNameSize);
    std::memcpy(byInfo + sizeof(uint32_t), szName, nNameLength);

    return _SendUpdateMsg(byGroup, byMotor, eKoUpdateFileInfo, byInfo, sizeof(byInfo));
}

// Each chunk carries its offset and length in front of the bytes, and the digest covers exactly
// the bytes sent. With a chunk size of 1024, a 2500-byte file would go out as 1024 bytes at 0,
// 1024 at 1024 and 452 at 2048. An empty file skips the loop and sends only the digest, so nothing
// divides by zero.
int CKoRobotMovementUpdate::_TransferFile(unsigned char byGroup, unsigned char byMotor, FILE* pFile,
                                          uint32_t nFileSize, IKoRobotMovementUpdateMsgNotify* pNotify)
{
    // A context of our own: another update on another thread never mixes
    // its bytes into this digest.
    MD5_CTX md5Context;
    md5_begin(&md5Context);

    int nResult = c_nResultOk;
    uint32_t nOffset = 0;
    uint32_t nRemaining = nFileSize;
    unsigned char byChunk[2 * sizeof(uint32_t) + c_nChunkSize];
    while (nRemaining > 0)
    {
        const uint32_t nWanted = (nRemaining < c_nChunkSize) ? nRemaining : c_nChunkSize;
        unsigned char* pBytes = byChunk + 2 * sizeof(uint32_t);
        // A short read that is not zero is still sent, and the loop continues from the new offset.
        const size_t nRead = std::fread(pBytes, 1, nWanted, pFile);
        if (nRead == 0)
        {
            // The file is shorter than it was when its size went out, or it
            // cannot be read: the device would never get what it expects.
            nResult = std::ferror(pFile) ? c_nResultOpenFile : c_nResultInvalidFile;
            break;
        }
        const uint32_t nLength = static_cast<uint32_t>(nRead);
        md5_data(&md5Context, pBytes, nLength);
        _PutU32(byChunk, nOffset);
        _PutU32(byChunk + sizeof(uint32_t), nLength);

        const int nCode = _SendUpdateMsg(byGroup, byMotor, eKoUpdateChunk, byChunk, 2 * sizeof(uint32_t) + nLength);
        if (nCode != c_nResultOk)
        {
            char szText[128];
            _kosprintf(szText, sizeof(szText), "Pos %d Trans [%d] [%d]\r\n", static_cast<int>(nOffset),
                       static_cast<int>(nLength), nCode);
            _Notify(pNotify, static_cast<float>(static_cast<double>(nOffset) / nFileSize), szText);
            nResult = nCode;
            break;
        }
        nRemaining -= nLength;
        nOffset += nLength;
        // Progress here is the fraction 0 to 1 of bytes sent, while the final notice uses 100.
        _Notify(pNotify, static_cast<float>(static_cast<double>(nFileSize - nRemaining) / nFileSize), "");
    }

    if (nResult == c_nResultOk)
    {
        char szDigest[KO_MD5_TEXT_SIZE];
        md5_finish(&md5Context, szDigest);
        // The digest goes out as text without its terminating zero.
        nResult = _SendUpdateMsg(byGroup, byMotor, eKoUpdateDigest, szDigest, KO_MD5_TEXT_SIZE - 1);
        char szText[128];
        _kosprintf(szText, sizeof(szText), "完成升级 [%d]\r\n", nResult);
        _Notify(pNotify, c_fEndProgress, szText);
    }
    return nResult;
}

// Returns -16 without a device, IsFileExist's code, -15 or -18 for file problems, -14 when the
// status is wrong, -13 when a wait runs out, or the code of the first failed send. The address is
// copied under the lock, so a detach during the run does not change where it sends.
int CKoRobotMovementUpdate::Update(unsigned int nMode, const char* szFile, IKoRobotMovementUpdateMsgNotify* pNotify)
{
    IKoRobotMovementDevice* pDevice = nullptr;
    unsigned char byGroup = 0;
    unsigned char byMotor = 0;
    {
        std::lock_guard<CKoRobotLock> lock(m_mutex);
        pDevice = m_pDevice;
        byGroup = m_byGroup;
        byMotor = m_byMotor;
    }
    if (pDevice == nullptr)
        return c_nResultNullPointer;

    const int nExist = KoRobotMovementInnerUtils::IsFileExist(szFile, 0);
    if (nExist != c_nResultOk)
        return nExist;

    FILE* pFile = std::fopen(szFile, "rb");
    if (pFile == nullptr)
        return c_nResultOpenFile;

    // The size field is 32 bits wide: a larger file is refused before the
    // device is disturbed at all.
    struct stat sFileStat;
    if (fstat(fileno(pFile), &sFileStat) != 0)
    {
        std::fclose(pFile);
        return c_nResultOpenFile;
    }
    // For example, a 5 GiB file gives -18 before the device hears anything.
    if (sFileStat.st_size < 0 ||
        static_cast<unsigned long long>(sFileStat.st_size) > std::numeric_limits<uint32_t>::max())
    {
        std::fclose(pFile);
        return c_nResultOutOfRange;
    }
    const uint32_t nFileSize = static_cast<uint32_t>(sFileStat.st_size);

    // OnUpdateBegin comes only after all the file checks have passed.
    if (pNotify != nullptr)
        pNotify->OnUpdateBegin();

    // The device may restart and drop the connection before it answers.
    unsigned char byMode[sizeof(uint32_t)];
    _PutU32(byMode, nMode);
    _SendUpdateMsg(byGroup, byMotor, eKoUpdateEnter, byMode, sizeof(byMode));
    _Notify(pNotify, 0.0f, "开始进入升级模式");

    // Any mode other than the boot loader waits for the application.
    const bool bBootLoader = (nMode == EKoRobotMovementUpdateMode_BootLoader);
    const int nWantedSystem = bBootLoader ? c_nSystemBootLoader : c_nSystemApplication;
    const int nWantedStatus = bBootLoader ? c_nStatusUpdateInBootLoader : c_nStatusUpdateInApplication;

    // The status read next tells whether the device got there.
    _WaitRebootSystem(byGroup, byMotor, nWantedSystem, pNotify, 0.0f, c_nRebootWaitMs);
    // The wait's own result is ignored; this status read decides whether to go on.
    if (_ReadUpdateStatus(byGroup, byMotor, nullptr) != nWantedStatus)
    {
        std::fclose(pFile);
        return c_nResultSystemState;
    }
    _Notify(pNotify, 0.0f, "开始升级");

    const int nInfoResult = _SendFileInfo(byGroup, byMotor, nFileSize, szFile);
    if (nInfoResult != c_nResultOk)
    {
        std::fclose(pFile);
        return nInfoResult;
    }

    int nResult = _TransferFile(byGroup, byMotor, pFile, nFileSize, pNotify);
    {
        char szText[128];
        _kosprintf(szText, sizeof(szText), "[%d]%s\r\n", nResult,
                   (nResult == c_nResultOk) ? "升级文件传输完成" : "传输升级文件失败");
        _Notify(pNotify, c_fEndProgress, szText);
        // The listener gets its own copy: what it does with it cannot turn
        // a failed transfer into a success.
        int nReported = nResult;
        if (pNotify != nullptr)
            pNotify->OnUpdateResult(&nReported);
    }
    // The file is closed here after the transfer, whatever its result; the earlier returns each
    // close it themselves.
    std::fclose(pFile);
    if (nResult != c_nResultOk)
        return nResult;

    // Reached only after a successful transfer and digest.
    const int nLeaveResult = _WaitLeaveUpdateState(byGroup, byMotor);
    if (nLeaveResult != c_nResultOk)
        return nLeaveResult;

    // Progress 1.0 follows the 0-to-1 scale of the transfer.
    const int nRebootResult = _WaitRebootSystem(byGroup, byMotor, c_nSystemApplication, pNotify, 1.0f, c_nRebootWaitMs);
    if (nRebootResult != c_nResultOk)
        return nRebootResult;

    // After the restart the device must report status 0 (normal), otherwise the result is -14.
    if (_ReadUpdateStatus(byGroup, byMotor, nullptr) != c_nStatusNormal)
        return c_nResultSystemState;

    pDevice->UpdateDevInfo();
    return c_nResultOk;
}
