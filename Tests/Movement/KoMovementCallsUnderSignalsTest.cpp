// Requests to the simulated controller while every thread of the process
// (the caller, the receive thread, the controller's own) takes a signal
// about every millisecond, handled with SA_RESTART: each answers as it would
// without signals, and no frame is lost or cut wrong on the way. A request
// waits for its answer in passes of a millisecond, which a signal never
// could cut short; this guards the whole path of a call, from the send
// lock to the receive thread's read.

#include <cstdint>

#include "KoDeviceTestSupport.h"
#include "KoRobotMovementArm.h"
#include "KoTestSignalStorm.h"

namespace
{

class CallsUnderSignals : public CKoDeviceTest
{
protected:
    void SetUp() override
    {
        CKoDeviceTest::SetUp();
        ASSERT_TRUE(CKoRobotMovementArm::CreateInstance(1, m_pExecutor, &m_pArm));
        ASSERT_EQ(0, m_pArm->GetJoint(3, &m_pJoint));
    }

    void TearDown() override
    {
        KoRefRelease(&m_pJoint);
        KoRefRelease(&m_pArm);
        CKoDeviceTest::TearDown();
    }

    IKoRobotMovementArm* m_pArm = nullptr;
    IKoRobotMovementJoint* m_pJoint = nullptr;
};

}  // namespace

TEST_F(CallsUnderSignals, EveryRequestAnswersZeroWithWhatTheControllerHolds)
{
    const uint64_t nBefore = CKoTestSignalStorm::Delivered();
    int nFailed = 0;
    {
        CKoTestSignalStorm storm;
        KoRunGuarded("requests under signals", [&] {
            for (int i = 0; i < 300; ++i)
            {
                const double dWanted = 0.25 * i;
                const int nSet = m_pJoint->SetAbsolutePosition(dWanted);
                int nRead = -99;
                const double dRead = m_pJoint->GetAbsolutePosition(&nRead);
                if (nSet != 0 || nRead != 0 || dRead != dWanted)
                {
                    ADD_FAILURE() << "request " << i << ": set " << nSet << ", read " << nRead << " gave " << dRead
                                  << " for " << dWanted;
                    if (++nFailed == 5)
                        return;
                }
            }
        });
    }
    EXPECT_EQ(0, nFailed);
    EXPECT_GT(CKoTestSignalStorm::Delivered(), nBefore) << "no signal reached the process's threads";
}
