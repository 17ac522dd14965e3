// The Windows movement library end to end against the simulated controller:
// the Linux simulator that the Windows lane starts on 127.0.0.1:8088, the
// built-in address and port of a build without a profile.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "IKoRobotMovementControlDevice.h"
#include "IKoRobotMovementFactory.h"
#include "IKoRobotMovementLimbs.h"
#include "IKoRobotMovementSysCallBack.h"
#include "KoRobotMovement.h"
#include "KoTestWatchdog.h"

namespace
{

// Keeps every status the library reports through this callback, in arrival order; the mutex and
// condition variable let the test thread wait for a status that the library delivers through
// OnDeviceStatusChange.
class CStatusRecord : public IKoRobotMovementSysCallBack
{
public:
    void OnDeviceStatusChange(EKoRobotMovementSysStatus eStatus) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecStatus.push_back(eStatus);
        m_cv.notify_all();
    }
    bool WaitCreated()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate scans the whole list, so a DeviceCreated that arrived before the wait
        // began still counts; without one the wait gives up after 30 seconds and returns false.
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&]() {
            for (EKoRobotMovementSysStatus e : m_vecStatus)
                if (e == EKoRobotMovementSysStatus_DeviceCreated)
                    return true;
            return false;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<EKoRobotMovementSysStatus> m_vecStatus;
};

} // namespace

TEST(WinMovementEndToEnd, StartsAgainstTheSimulatedControllerAndStops)
{
    // Only the variable's presence is checked, not its value.
    if (std::getenv("KOROBOT_WIN_SIMULATOR") == nullptr)
        GTEST_SKIP() << "no simulated controller was started for this run";
    // Declared outside the guarded lambda so the object the library was given by address lives for
    // the whole test.
    CStatusRecord status;
    KoRunGuarded("start and stop", [&]() {
        KoRobotMovementInit();
        ASSERT_TRUE(KoCreateRobotRegisterSysCB(&status));
        ASSERT_TRUE(status.WaitCreated()) << "the devices were not created";

        IKoRobotMovementFactory* pFactory = nullptr;
        ASSERT_TRUE(KoCreateRobotMovementFactory(&pFactory));
        IKoRobotMovementControlDevice* pControl = nullptr;
        EXPECT_TRUE(pFactory->QueryControlDevice(&pControl));
        // Each queried interface is released before the factory, and all of them before Uninit.
        KoRefRelease(&pControl);
        IKoRobotMovementLimbs* pArm = nullptr;
        EXPECT_TRUE(pFactory->QueryMovementLimbs(1, &pArm));
        KoRefRelease(&pArm);
        KoRefRelease(&pFactory);
        KoRobotMovementUninit();
        // Once Uninit has run, creating a factory fails, which shows the library has stopped.
        EXPECT_FALSE(KoCreateRobotMovementFactory(&pFactory));
    }, std::chrono::seconds(120));
}
