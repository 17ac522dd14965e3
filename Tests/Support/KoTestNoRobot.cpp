// Linked into every test and benchmark program: they start the movement
// library against simulated controllers on loopback, and a
// KOROBOT_CONTROLLER_ADDRESS left in the shell for a robot would send it
// there. Cleared before main, so that a program run by hand behaves as
// under CTest (which clears it too); a test of the variable sets it itself,
// to a loopback address.

#include <cstdlib>

namespace
{

struct SKoTestNoRobot
{
    SKoTestNoRobot()
    {
#if defined(_WIN32)
        _putenv_s("KOROBOT_CONTROLLER_ADDRESS", "");
#else
        unsetenv("KOROBOT_CONTROLLER_ADDRESS");
#endif
    }
};

const SKoTestNoRobot g_sNoRobot;

} // namespace
