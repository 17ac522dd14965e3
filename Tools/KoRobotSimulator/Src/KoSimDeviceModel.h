#pragma once

// Device behaviour of the simulated controller: what joints, hands and
// fingers do with the registers the kit writes, the CAN debug loop-back,
// and builders for the pushed reports.
//
// Attach a model to a controller and it takes over the set-register command
// (the get-register command stays with the register store, which returns
// what the model stored):
// - a joint (group 1..6, motor 1..7): a relative move (3) shifts the
//   absolute position (2); zero (15), minimum (16) and maximum (17) writes
//   update the limit record (5: minimum, maximum, zero position);
// - a finger (motor 8, finger-id prefix): the same with its own registers
//   (relative 2016, position 2017, zero 2012, minimum 2014, maximum 2015,
//   limits 2006); writes without data to 2014, 2018 and 2019 are the clear
//   error, go home and emergency stop commands and store nothing, so the
//   status (2015) and version (2016) reads are never overwritten by moves;
// - a hand (motor 8, no prefix): the position and threshold writes (2002,
//   2003: count, then seven int16) store the seven values that a read
//   returns; the preset table (2100) is stored as written;
// - an optional clamp keeps every limit written inside a range, so that a
//   read-back can differ from what was written.
// A CAN debug frame (command 255) is pushed back unchanged.
//
// The model's handlers hold its state by shared pointer: destroying the
// model removes them, and a handler still running keeps what it uses.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "KoSimController.h"

class CKoSimDeviceModel
{
public:
    // Whole-robot report sizes: records of the joint-position (8 bytes) and
    // work-data (12 bytes) reports without and with seven-joint arms.
    static constexpr uint32_t c_nRecordsLayout0 = 30;
    static constexpr uint32_t c_nRecordsLayout1 = 39;

    explicit CKoSimDeviceModel(CKoSimController& sim);
    ~CKoSimDeviceModel();

    CKoSimDeviceModel(const CKoSimDeviceModel&) = delete;
    CKoSimDeviceModel& operator=(const CKoSimDeviceModel&) = delete;

    // Every limit written afterwards is kept within [dMin, dMax].
    void SetLimitClamp(double dMin, double dMax);
    void ClearLimitClamp();

    // The limit record (minimum, maximum, zero position) of a joint or finger.
    struct SLimit
    {
        double dMin = 0.0;
        double dMax = 0.0;
        double dZero = 0.0;
    };
    static void SetLimit(CKoSimController& sim, uint8_t nGroup, uint8_t nMotor, int nPrefix, const SLimit& sLimit);
    static SLimit GetLimit(CKoSimController& sim, uint8_t nGroup, uint8_t nMotor, int nPrefix);

    // Report payloads: 4 leading bytes, then the records.
    struct SWorkRecord
    {
        uint32_t nValue0 = 0;
        uint32_t nValue1 = 0;
        int16_t sAlarmCode = 0;
    };
    static std::vector<uint8_t> StatusReport(uint32_t nStatus);
    // Record i holds position i + 0.5 and velocity 100 + i, so a slice shows
    // where it was cut from.
    static std::vector<uint8_t> JointPositionReport(uint32_t nRecords);
    static std::vector<uint8_t> WorkDataReport(const std::vector<SWorkRecord>& vecRecords);
    // nCount is written as given, so a count can claim more values than follow.
    static std::vector<uint8_t> DebugValues(uint32_t nCount, const std::vector<int32_t>& vecValues);

private:
    struct SState
    {
        std::mutex mutex;
        bool bClamp = false;
        double dClampMin = 0.0;
        double dClampMax = 0.0;
    };

    static void _OnSetRegister(const std::shared_ptr<SState>& pState, CKoSimController& sim,
                               const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer);
    static void _OnCanDebug(CKoSimController& sim, const SKoSimRequest& sRequest);
    static void _WriteLimit(const std::shared_ptr<SState>& pState, CKoSimController& sim, uint8_t nGroup,
                            uint8_t nMotor, int nPrefix, SLimit sLimit);

    CKoSimController& m_sim;
    std::shared_ptr<SState> m_pState;
};
