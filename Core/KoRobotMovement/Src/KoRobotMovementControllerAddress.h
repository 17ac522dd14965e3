#pragma once

#include <cstddef>

#include "KoRobotMovementProfile.h"

// Which controller a start reaches. A host may name it at run time, by the
// call KoRobotMovementSetControllerAddress or by the environment variable
// KOROBOT_CONTROLLER_ADDRESS; otherwise the profile's reader gives it (the
// built-in address and 8088 on Linux, Profile.ini's NetWork on Windows).
// The call wins over the variable, the variable over the profile: the
// program's own word is the most deliberate, a variable set for a shell
// session comes next, and the build's default last.
namespace KoRobotMovementControllerAddress
{

// The variable read at each start.
constexpr const char* c_szEnvName = "KOROBOT_CONTROLLER_ADDRESS";
// Size of the texts that say where the address came from or what is wrong
// with it, with their terminator.
constexpr size_t c_nSourceSize = 128;

// One choice of controller: the address as dotted text, the port, and a
// line that names where they came from (or, for a refused text, why).
struct SKoControllerChoice
{
    char szIP[KO_PROFILE_SERVER_IP_SIZE];
    unsigned int nPort;
    char szSource[c_nSourceSize];
};

// "A" or "A:P": A a dotted IPv4 address (no host name), P 1 to 65535.
// nPort, when not 0, gives the port instead, and then the text may not
// name one. 0 with szIP and *pnPort filled; -18 with szWhy saying what is
// wrong (szIP and *pnPort left alone).
int Parse(const char* szText, unsigned int nPort, char* szIP, unsigned int* pnPort, char* szWhy, size_t nWhySize);

// The choice of the next start, by the order above. 0, or -18 when the
// variable holds a text Parse refuses (szSource then says why).
int Choose(SKoControllerChoice& sChoice);

// KoRobotMovementInit: what the started library connects to, until the
// next start.
void SetInForce(const SKoControllerChoice& sChoice);
// The system thread: the address and port of the running start; the
// profile's, for an application that no start set up.
void GetInForce(char* szIP, unsigned int& nPort);

} // namespace KoRobotMovementControllerAddress
