// The controller's address at run time: the parser shared by the call and
// the variable, the choice a start makes, and the two exports that set and
// tell it.

#include "KoRobotMovementControllerAddress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "KoRobotLasting.h"
#include "KoRobotLock.h"
#include "KoRobotMovement.h"

namespace KoRobotMovementControllerAddress
{

namespace
{

// Longest port text: "65535".
constexpr size_t c_nMaxPortDigits = 5;
// How much of a refused text a message quotes.
constexpr int c_nQuoted = 40;

// The call's choice and the running start's. A host may name the
// controller from its static destructors, after ours: the lock stays.
CKoRobotLasting<CKoRobotLock> g_lastingLock;
// Every read and write of the choices below takes this lock.
CKoRobotLock& g_mutexAddress = g_lastingLock.Get();
bool g_bCodeSet = false;  // under g_mutexAddress, like the rest
// The address set by KoRobotMovementSetControllerAddress; Choose uses it only while g_bCodeSet is
// true.
char g_szCodeIP[KO_PROFILE_SERVER_IP_SIZE] = {};
unsigned int g_nCodePort = 0;
// What SetInForce stored for the running start; until it is set, GetInForce falls back to the
// profile.
bool g_bInForce = false;
char g_szInForceIP[KO_PROFILE_SERVER_IP_SIZE] = {};
unsigned int g_nInForcePort = 0;

// Formats a refusal reason that quotes at most nLength characters of szText; a null or zero-sized
// buffer gets nothing.
void _Why(char* szWhy, size_t nWhySize, const char* szFormat, const char* szText, int nLength)
{
    if (szWhy != nullptr && nWhySize > 0)
        std::snprintf(szWhy, nWhySize, szFormat, nLength, szText);
}

} // namespace

int Parse(const char* szText, unsigned int nPort, char* szIP, unsigned int* pnPort, char* szWhy, size_t nWhySize)
{
    if (szText == nullptr)
        szText = "";
    // The first colon splits the address from the port; with no colon the whole text is the
    // address.
    const char* szColon = std::strchr(szText, ':');
    const size_t nAddressLength = szColon != nullptr ? static_cast<size_t>(szColon - szText) : std::strlen(szText);

    // inet_pton takes four decimal parts of 0 to 255 and nothing else: no
    // host name, no blank, no shortened form such as "10.1".
    char szAddress[KO_PROFILE_SERVER_IP_SIZE] = {};
    in_addr sAddress;
    // The comma expression copies the address part into the zeroed buffer only after its length
    // has passed, so inet_pton sees a terminated string. A part as long as the buffer or longer is
    // refused before any copy.
    if (nAddressLength == 0 || nAddressLength >= sizeof(szAddress) ||
        (std::memcpy(szAddress, szText, nAddressLength), inet_pton(AF_INET, szAddress, &sAddress) != 1))
    {
        _Why(szWhy, nWhySize, "'%.*s' is not a dotted IPv4 address such as 192.168.1.10", szText,
             static_cast<int>(nAddressLength < static_cast<size_t>(c_nQuoted) ? nAddressLength : c_nQuoted));
        return -18;
    }

    unsigned int nChosenPort = KO_PROFILE_DEFAULT_PORT;
    if (szColon != nullptr)
    {
        const char* szPort = szColon + 1;
        const size_t nDigits = std::strlen(szPort);
        // Only one to five plain digits pass, so a sign, a blank or "+80" is refused before
        // strtoul runs. "99999" passes here but fails the range test.
        bool bDigits = nDigits > 0 && nDigits <= c_nMaxPortDigits;
        for (size_t i = 0; bDigits && i < nDigits; ++i)
            bDigits = szPort[i] >= '0' && szPort[i] <= '9';
        const unsigned long nValue = bDigits ? std::strtoul(szPort, nullptr, 10) : 0;
        if (nValue < 1 || nValue > 65535)
        {
            _Why(szWhy, nWhySize, "port '%.*s' is not a whole number from 1 to 65535", szPort, c_nQuoted);
            return -18;
        }
        if (nPort != 0)
        {
            _Why(szWhy, nWhySize, "'%.*s' names a port, and so does the port argument", szText, c_nQuoted);
            return -18;
        }
        nChosenPort = static_cast<unsigned int>(nValue);
    }
    else if (nPort != 0)
    {
        // nPort 70000 is written out as "70000" for the reason and refused.
        if (nPort > 65535)
        {
            char szNumber[16];
            std::snprintf(szNumber, sizeof(szNumber), "%u", nPort);
            _Why(szWhy, nWhySize, "port %.*s is not from 1 to 65535", szNumber, c_nQuoted);
            return -18;
        }
        nChosenPort = nPort;
    }

    if (szIP != nullptr)
        std::memcpy(szIP, szAddress, sizeof(szAddress));
    if (pnPort != nullptr)
        *pnPort = nChosenPort;
    return 0;
}

int Choose(SKoControllerChoice& sChoice)
{
    std::memset(&sChoice, 0, sizeof(sChoice));
    {
        std::lock_guard<CKoRobotLock> lock(g_mutexAddress);
        // The call's address wins. The lock is released before getenv and the profile read.
        if (g_bCodeSet)
        {
            std::memcpy(sChoice.szIP, g_szCodeIP, sizeof(sChoice.szIP));
            sChoice.nPort = g_nCodePort;
            std::snprintf(sChoice.szSource, sizeof(sChoice.szSource), "KoRobotMovementSetControllerAddress");
            return 0;
        }
    }

    // An empty variable is an unset one: "KOROBOT_CONTROLLER_ADDRESS= host"
    // is how a shell clears it for one program.
    const char* szEnv = std::getenv(c_szEnvName);
    if (szEnv != nullptr && szEnv[0] != '\0')
    {
        // Room for the variable's name in front of the reason.
        char szWhy[c_nSourceSize - sizeof("KOROBOT_CONTROLLER_ADDRESS: ") + 1];
        // szWhy holds 100 bytes: 128 minus the 28 characters of the prefix. That way the name, ":
        // " and the longest reason still fit, with a terminator, in the 128 bytes of szSource.
        if (Parse(szEnv, 0, sChoice.szIP, &sChoice.nPort, szWhy, sizeof(szWhy)) != 0)
        {
            std::snprintf(sChoice.szSource, sizeof(sChoice.szSource), "%s: %s", c_szEnvName, szWhy);
            // A refused variable does not fall back to the profile: -18 comes back, and the
            // address fields stay zeroed.
            return -18;
        }
        std::snprintf(sChoice.szSource, sizeof(sChoice.szSource), "%s", c_szEnvName);
        return 0;
    }

    // Reached only when neither the call nor a non-empty variable named the controller.
    KoRobotMovementProfile::GetServerInfo(sChoice.szIP, sChoice.nPort);
#if defined(_WIN32)
    std::snprintf(sChoice.szSource, sizeof(sChoice.szSource), "Profile.ini's NetWork, or built in");
#else
    std::snprintf(sChoice.szSource, sizeof(sChoice.szSource), "built in");
#endif
    return 0;
}

void SetInForce(const SKoControllerChoice& sChoice)
{
    std::lock_guard<CKoRobotLock> lock(g_mutexAddress);
    // Stays in force until the next start replaces it; nothing here clears it.
    std::memcpy(g_szInForceIP, sChoice.szIP, sizeof(g_szInForceIP));
    g_nInForcePort = sChoice.nPort;
    g_bInForce = true;
}

void GetInForce(char* szIP, unsigned int& nPort)
{
    {
        std::lock_guard<CKoRobotLock> lock(g_mutexAddress);
        // Before any start has stored a choice, the profile's address comes back, not the call's
        // or the variable's.
        if (g_bInForce)
        {
            std::memcpy(szIP, g_szInForceIP, sizeof(g_szInForceIP));
            nPort = g_nInForcePort;
            return;
        }
    }
    KoRobotMovementProfile::GetServerInfo(szIP, nPort);
}

} // namespace KoRobotMovementControllerAddress

KO_ROBOT_MOVEMENT_API int KoRobotMovementSetControllerAddress(const char* szAddress, unsigned int nPort)
{
    using namespace KoRobotMovementControllerAddress;
    // A null address clears the call's choice, so Choose falls back to the variable or the
    // profile. A port given without an address is refused with -16.
    if (szAddress == nullptr)
    {
        if (nPort != 0)
            return -16;
        std::lock_guard<CKoRobotLock> lock(g_mutexAddress);
        g_bCodeSet = false;
        return 0;
    }
    char szIP[KO_PROFILE_SERVER_IP_SIZE];
    unsigned int nChosenPort = 0;
    // A refused text returns -18 and leaves the earlier choice in place; no reason text is
    // produced on this path.
    const int nResult = Parse(szAddress, nPort, szIP, &nChosenPort, nullptr, 0);
    if (nResult != 0)
        return nResult;
    std::lock_guard<CKoRobotLock> lock(g_mutexAddress);
    std::memcpy(g_szCodeIP, szIP, sizeof(g_szCodeIP));
    g_nCodePort = nChosenPort;
    g_bCodeSet = true;
    return 0;
}

KO_ROBOT_MOVEMENT_API int KoRobotMovementGetControllerAddress(char* szAddress, unsigned int* pnPort, char* szSource)
{
    KoRobotMovementControllerAddress::SKoControllerChoice sChoice;
    // Reports what the next start would use, which need not be what the running start connected
    // to.
    const int nResult = KoRobotMovementControllerAddress::Choose(sChoice);
    if (nResult == 0)
    {
        if (szAddress != nullptr)
            std::memcpy(szAddress, sChoice.szIP, sizeof(sChoice.szIP));
        if (pnPort != nullptr)
            *pnPort = sChoice.nPort;
    }
    // szSource is filled even on failure, and then it carries the refusal reason.
    if (szSource != nullptr)
        std::memcpy(szSource, sChoice.szSource, sizeof(sChoice.szSource));
    return nResult;
}
