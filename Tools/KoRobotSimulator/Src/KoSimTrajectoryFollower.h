#pragma once

// Makes the simulated controller's limbs follow what is streamed to them.
//
// - A points command (register 201 or 202 of motor 255, group = limb type)
//   moves each joint of the limb at once to its point: the joint's absolute
//   position (register 2) and speed (register 4) read back the point's
//   position and velocity, so a host's reads of the joints follow the stream.
//   The command itself is stored and answered exactly as the register store
//   (and the device model, which treats motor 255 as plain registers) answer
//   every write; begin, end and emergency stop (203 to 205) stay with them.
// - Every period, while at least one client is connected, a joint-position
//   report (command 4, sub-command 3) goes out with every limb's current
//   position and speed registers, in the layout that the controller's version
//   code (register 1001) selects: six-joint arms without a code, seven-joint
//   arms, a three-joint waist and four-joint legs with one. A joint moved any
//   other way (an absolute or relative move) shows in the report too.
//
// Usage:
//   CKoSimTrajectoryFollower follower(sim);        // a report every 20 ms
//   CKoSimTrajectoryFollower follower(sim, 100);   // every 100 ms
//
// The follower may be created before or after the device model and before
// the simulator starts; it must be destroyed before the simulator. Its
// handlers hold their state by shared pointer, so a handler still running
// when the follower goes keeps what it uses.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KoSimController.h"

class CKoSimTrajectoryFollower
{
public:
    static constexpr uint32_t c_nDefaultReportMs = 20;
    // Joints per limb type (0 is the control device's group, no limb).
    static constexpr uint8_t c_nJointCount[7] = {0, 7, 7, 2, 3, 4, 4};

    // A period of 0 takes the default.
    explicit CKoSimTrajectoryFollower(CKoSimController& sim, uint32_t nReportMs = c_nDefaultReportMs);
    // Hands the points registers back to the register store (or the device
    // model) and stops the reports; no report goes out after it returns.
    ~CKoSimTrajectoryFollower();

    CKoSimTrajectoryFollower(const CKoSimTrajectoryFollower&) = delete;
    CKoSimTrajectoryFollower& operator=(const CKoSimTrajectoryFollower&) = delete;

    // False when the handlers or the report thread could not be set up
    // (out of memory or threads); the follower then does nothing.
    bool IsActive() const { return m_bActive; }

    // The joint-position report as it would go out now.
    std::vector<uint8_t> Report() const;
    // Reports that reached at least one connection.
    uint64_t ReportsSent() const { return m_nReportsSent.load(); }

private:
    struct SState
    {
        // Keeps a report from catching a limb half moved.
        std::mutex mutex;
    };

    static void _OnPoints(const std::shared_ptr<SState>& pState, CKoSimController& sim,
                          const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer);
    static std::vector<uint8_t> _BuildReport(SState& sState, CKoSimController& sim);
    void _ReportLoop();
    void _RemoveHandlers();

    CKoSimController& m_sim;
    std::shared_ptr<SState> m_pState;
    const std::chrono::milliseconds m_period;
    bool m_bActive = false;

    std::mutex m_loopMutex;
    std::condition_variable m_cvLoop;
    bool m_bStop = false;
    std::atomic<uint64_t> m_nReportsSent{0};
    std::thread m_thread;
};
