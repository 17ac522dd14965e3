#pragma once

// Shared set-up of the device suites: a simulated controller with its device
// model on an ephemeral loopback port, a block pool and an executor
// connected to it, and helpers to compare the requests the controller
// received byte for byte.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "IKoRobotMemoryBlock.h"
#include "KoRobotMovementTCPExecutor.h"
#include "KoSimController.h"
#include "KoSimDeviceModel.h"
#include "KoTestWatchdog.h"

typedef std::vector<uint8_t> KoBytes;

template <typename T>
inline KoBytes KoLE(const T& value)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
    return KoBytes(p, p + sizeof(T));
}

inline KoBytes KoCat(std::initializer_list<KoBytes> parts)
{
    KoBytes out;
    for (const KoBytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One request as the controller must have received it.
struct SKoExpectedRequest
{
    uint16_t nCmd;
    uint16_t nRegister;
    uint8_t nGroup;
    uint8_t nMotor;
    KoBytes byPayload;  // prefix included
};

class CKoDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sim.Start());
        m_pModel.reset(new CKoSimDeviceModel(m_sim));
        ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&m_pPool));
        ASSERT_TRUE(CKoRobotMovementTCPExecutor::CreateInstance(m_pPool, "127.0.0.1", m_sim.Port(), &m_pExecutor));
        // The simulator takes the connection on its own thread: until it
        // has, a drop closes nothing and a test waiting for the loss waits
        // in vain.
        ASSERT_TRUE(m_sim.WaitForOpen(1, std::chrono::seconds(10)));
    }

    void TearDown() override
    {
        KoRefRelease(&m_pExecutor);
        KoRefRelease(&m_pPool);
        m_pModel.reset();
        m_sim.Stop();
    }

    // References held on the executor besides the test's own.
    uint32_t ExecutorHolders()
    {
        m_pExecutor->AddRef();
        return m_pExecutor->Release() - 1;
    }

    std::vector<SKoSimReceived> Requests()
    {
        std::vector<SKoSimReceived> vec;
        for (const SKoSimReceived& s : m_sim.Frames())
            if (s.sFrame.nOpera == 1)
                vec.push_back(s);
        return vec;
    }

    // The action sends exactly the one request given (it waits for its
    // answer, so the controller has recorded it when it returns).
    ::testing::AssertionResult SendsExactly(const std::function<void()>& fnAction, const SKoExpectedRequest& sExpected)
    {
        m_sim.ClearFrames();
        KoRunGuarded("device request", fnAction);
        const std::vector<SKoSimReceived> vec = Requests();
        if (vec.size() != 1)
            return ::testing::AssertionFailure() << vec.size() << " requests instead of 1";
        const SKoSimFrame& f = vec[0].sFrame;
        if (f.nCmd != sExpected.nCmd || f.nSubCmd != sExpected.nRegister || f.nGroup != sExpected.nGroup ||
            f.nMotor != sExpected.nMotor)
            return ::testing::AssertionFailure() << "cmd " << f.nCmd << " reg " << f.nSubCmd << " group "
                                                 << int(f.nGroup) << " motor " << int(f.nMotor);
        if (f.vecPayload != sExpected.byPayload)
        {
            ::testing::AssertionResult r = ::testing::AssertionFailure();
            r << "payload";
            for (uint8_t b : f.vecPayload)
                r << ' ' << std::hex << int(b);
            return r;
        }
        return ::testing::AssertionSuccess();
    }

    // Breaks the connection and waits until the executor has seen it. Call
    // it under ASSERT_NO_FATAL_FAILURE: a test whose break did not happen
    // must stop instead of failing on every step after it.
    void BreakConnection()
    {
        ASSERT_EQ(m_sim.DropConnection(true), 1u);
        ASSERT_TRUE(KoWaitUntil([this] { return !m_pExecutor->IsConnect(); }, std::chrono::seconds(10)));
    }

    CKoSimController m_sim;
    std::unique_ptr<CKoSimDeviceModel> m_pModel;
    IKoRobotMemoryBlockPool* m_pPool = nullptr;
    CKoRobotMovementTCPExecutor* m_pExecutor = nullptr;
};
