#include "KoRobotMovementProfile.h"

#include <new>

#include "KoRobotMovementPrint.h"

namespace KoRobotMovementProfile
{

namespace
{
constexpr unsigned int KO_PROFILE_SECTION_SIZE = 64;
} // namespace

bool g_bEnableMotorInfo = false;

bool IsSupportMotor(unsigned int nGroup, unsigned int nMotor)
{
    if (!g_bEnableMotorInfo || nGroup == 0)
        return true;
    for (const _SKoCanUseMotorInfo& sInfo : g_vetCanUseMotor)
    {
        if (static_cast<unsigned int>(sInfo.nGroup) == nGroup && static_cast<unsigned int>(sInfo.nMotor) == nMotor)
            return true;
    }
    return false;
}

void _LoadMotorSettings(const FnKoProfileGetLong& fnGetLong)
{
    g_bEnableMotorInfo = fnGetLong("Global", "EnableMotorInfo", 0) != 0;

    long nCount = fnGetLong("Global", "MotorCount", 0);
    if (nCount > KO_PROFILE_MAX_MOTOR_COUNT)
        nCount = KO_PROFILE_MAX_MOTOR_COUNT;

    // Every start reads the file afresh: the list is the file's list, not
    // the file's list added to what an earlier start read.
    std::vector<_SKoCanUseMotorInfo> vetMotors;
    try
    {
        if (nCount > 0)
            vetMotors.reserve(static_cast<size_t>(nCount));
        for (long i = 0; i < nCount; ++i)
        {
            char szSection[KO_PROFILE_SECTION_SIZE];
            _kosprintf(szSection, sizeof(szSection), "Motor%d", static_cast<int>(i));
            _SKoCanUseMotorInfo sInfo;
            sInfo.nGroup = static_cast<int32_t>(fnGetLong(szSection, "GroupId", 0));
            sInfo.nMotor = static_cast<int32_t>(fnGetLong(szSection, "MotorId", 0));
            vetMotors.push_back(sInfo);
        }
    }
    catch (const std::bad_alloc&)
    {
        // Without memory for the list, no listed motor passes; the switch
        // keeps the file's word, so a restricted profile stays restrictive.
        vetMotors.clear();
    }
    g_vetCanUseMotor.swap(vetMotors);
}

} // namespace KoRobotMovementProfile
