#pragma once

// Shared pieces of the machine application's end-to-end suites: the
// simulated controller on 127.0.0.1:8088 (where the movement library looks
// for it), an application per test, a host callback that records what it
// hears, and payload builders.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "KoQMRobotMachineApp.h"
#include "KoSimController.h"
#include "KoTestWatchdog.h"

namespace KoMachineTest
{

const std::chrono::seconds c_tBound(30);

struct SReport
{
    unsigned char byType = 0;
    std::vector<SKoRobotMovementPV> vetData;
    std::thread::id tThread;
};

class CHostRecorder : public IKoQMRobotMachineAppCB
{
public:
    void OnOutputJointPos(unsigned char byType, SKoRobotMovementPV* pData, unsigned int nCount) override
    {
        SReport sReport;
        sReport.byType = byType;
        sReport.vetData.assign(pData, pData + nCount);
        sReport.tThread = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vetReports.push_back(std::move(sReport));
        m_cv.notify_all();
    }

    // Until a report of every given limb type came in; the last of each.
    bool WaitForTypes(const std::vector<unsigned char>& vetTypes, std::vector<SReport>& vetOut)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, c_tBound, [&] {
            vetOut.clear();
            for (unsigned char byType : vetTypes)
            {
                const SReport* pLast = nullptr;
                for (const SReport& sReport : m_vetReports)
                {
                    if (sReport.byType == byType)
                        pLast = &sReport;
                }
                if (pLast == nullptr)
                    return false;
                vetOut.push_back(*pLast);
            }
            return true;
        });
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vetReports.size();
    }

    bool WaitForCount(size_t nCount)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, c_tBound, [&] { return m_vetReports.size() >= nCount; });
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vetReports.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<SReport> m_vetReports;
};

const double c_dDegToRad = 0.0174532922222222;

// Each limb's slice of a JointReport as the host callback must see it: record
// k of the report at the limb's offset, converted to radians, or to metres
// for the waist's third joint, on a thread other than the test's.
inline void ExpectReportsConverted(const std::vector<SReport>& vetReports, const size_t (&nOffset)[7],
                                   const size_t (&nCount)[7])
{
    for (const SReport& sReport : vetReports)
    {
        SCOPED_TRACE(testing::Message() << "limb " << int(sReport.byType));
        EXPECT_NE(sReport.tThread, std::this_thread::get_id());
        ASSERT_EQ(sReport.vetData.size(), nCount[sReport.byType]);
        for (size_t i = 0; i < sReport.vetData.size(); ++i)
        {
            const double k = static_cast<double>(nOffset[sReport.byType] + i);
            const double dFactor = (sReport.byType == 4 && i == 2) ? 0.001 : c_dDegToRad;
            EXPECT_EQ(sReport.vetData[i].fPosition, static_cast<float>(static_cast<float>(k * 10.0) * dFactor));
            EXPECT_EQ(sReport.vetData[i].fVelocity, static_cast<float>(static_cast<float>(k) * dFactor));
        }
    }
}

// A joint-position report for the whole robot: 4 leading bytes, then
// nRecords records; record k holds position k x 10 and velocity k.
inline std::vector<uint8_t> JointReport(size_t nRecords)
{
    std::vector<uint8_t> byPayload(4 + 8 * nRecords, 0);
    for (size_t k = 0; k < nRecords; ++k)
    {
        const SKoRobotMovementPV sRecord = {static_cast<float>(k * 10.0), static_cast<float>(k)};
        std::memcpy(byPayload.data() + 4 + 8 * k, &sRecord, sizeof(sRecord));
    }
    return byPayload;
}

inline int32_t I32At(const std::vector<uint8_t>& byData, size_t nOffset)
{
    int32_t nValue = 0;
    if (nOffset + 4 <= byData.size())
        std::memcpy(&nValue, byData.data() + nOffset, 4);
    return nValue;
}

inline float FloatAt(const std::vector<uint8_t>& byData, size_t nOffset)
{
    float fValue = 0;
    if (nOffset + 4 <= byData.size())
        std::memcpy(&fValue, byData.data() + nOffset, 4);
    return fValue;
}

inline std::vector<int16_t> I16s(const std::vector<uint8_t>& byData, size_t nOffset, size_t nCount)
{
    std::vector<int16_t> vetValues(nCount, 0);
    if (nOffset + 2 * nCount <= byData.size())
        std::memcpy(vetValues.data(), byData.data() + nOffset, 2 * nCount);
    return vetValues;
}

inline std::vector<uint8_t> Bytes(const void* pData, size_t nSize)
{
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    return std::vector<uint8_t>(p, p + nSize);
}

// The data a register write carried (commands 1: set register; the
// register is the sub-command).
inline SKoSimMatch Write(int nRegister, int nGroup = c_nKoSimAny, int nMotor = c_nKoSimAny)
{
    return SKoSimMatch::Request(1, nRegister, nGroup, nMotor);
}

// Joints of limb types 0 to 6, whatever the controller's version code.
const int c_nLimbJoints[7] = {0, 7, 7, 2, 3, 4, 4};

// Every joint of limbs 1 to 6 as (group, motor), limb by limb.
inline std::vector<std::pair<int, int>> EveryJoint()
{
    std::vector<std::pair<int, int>> vetJoints;
    for (int nType = 1; nType <= 6; ++nType)
    {
        for (int nJoint = 1; nJoint <= c_nLimbJoints[nType]; ++nJoint)
            vetJoints.emplace_back(nType, nJoint);
    }
    return vetJoints;
}

// (group, motor) of every enable the set-up makes, in order: the joints of
// limbs 1 to 6, then the left hand and the right hand.
inline std::vector<std::pair<int, int>> ExpectedEnables()
{
    std::vector<std::pair<int, int>> vetOrder = EveryJoint();
    vetOrder.emplace_back(EKoRobotMovementHandType_Left, c_byHandMotor);
    vetOrder.emplace_back(EKoRobotMovementHandType_Right, c_byHandMotor);
    return vetOrder;
}

// (group, motor) of every enable the controller received, in order.
inline std::vector<std::pair<int, int>> EnablesSeen(CKoSimController& sim)
{
    std::vector<std::pair<int, int>> vetSeen;
    for (const SKoSimReceived& sFrame : sim.Frames(Write(1)))
    {
        if (I32At(sFrame.sFrame.vecPayload, 0) == 1)
            vetSeen.emplace_back(sFrame.sFrame.nGroup, sFrame.sFrame.nMotor);
    }
    return vetSeen;
}

// Simulator on 8088 with the given controller version code, and one
// application. The application is deleted at the end of each test so that
// the sanitizers see every object go.
class CMachineFixture : public ::testing::Test
{
protected:
    explicit CMachineFixture(int32_t nVersionCode, bool bWithController = true)
        : m_nVersionCode(nVersionCode), m_bWithController(bWithController)
    {
    }

    void SetUp() override
    {
        if (m_bWithController)
        {
            m_sim.Registers().SetVersion("KoSim machine test", m_nVersionCode, true);
            ASSERT_TRUE(m_sim.Start(CKoSimController::c_nDefaultPort)) << "port 8088 is taken";
        }
        IKoQMRobotMachineApp* pApp = nullptr;
        ASSERT_TRUE(CKoQMRobotMachineApp::CreateInstance(&pApp));
        m_pApp = static_cast<CKoQMRobotMachineApp*>(pApp);
    }

    void TearDown() override
    {
        if (m_pApp != nullptr)
        {
            KoRunGuarded("Stop", [&] { m_pApp->Stop(); });
            delete m_pApp;
            m_pApp = nullptr;
        }
        m_sim.Stop();
    }

    void StartApp()
    {
        int nResult = -1;
        KoRunGuarded("Start", [&] { nResult = m_pApp->Start(20000); });
        ASSERT_EQ(nResult, 0);
    }

    // The last write of the register seen since the record was cleared.
    bool LastWrite(int nRegister, int nGroup, int nMotor, std::vector<uint8_t>& byOut)
    {
        const std::vector<SKoSimReceived> vetFrames = m_sim.Frames(Write(nRegister, nGroup, nMotor));
        if (vetFrames.empty())
            return false;
        byOut = vetFrames.back().sFrame.vecPayload;
        return true;
    }

    int32_t m_nVersionCode;
    bool m_bWithController;
    CKoSimController m_sim;
    CKoQMRobotMachineApp* m_pApp = nullptr;
    CHostRecorder m_recorder;
};

}  // namespace KoMachineTest
