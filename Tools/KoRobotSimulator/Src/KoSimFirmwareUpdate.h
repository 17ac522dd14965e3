#pragma once

// The firmware-update exchange of the simulated controller (command 3),
// per device address (group, motor):
//
//   enter (sub-command 4, uint32 mode): the device answers, then either
//     restarts into its boot loader (drops the connection, refuses
//     connections while it restarts, comes back with running system 1 and
//     update status 3) or stays in its application (status 4 at once);
//   file information (1, uint32 size + 32-byte name): the transfer starts;
//   chunks (2, uint32 offset + uint32 n + n bytes): offsets must follow on
//     from each other and 1 <= n <= 32;
//   digest (3, 32 hexadecimal characters): compared with the MD5 of the
//     received bytes; on a match the device restarts into its application
//     (running system 2, status 0) with a new version text.
//
// The update status and the running system live in the register store
// (status: register 1003 for group 0, 7 otherwise; system: 1004 or 18), so
// reads need no handler of their own. Each step can be made to fail, and
// the restarts can be made to go wrong, for the updater's failure paths.
//
// Usage:
//   CKoSimController sim;
//   CKoSimFirmwareUpdate firmware(sim);      // before or after Start
//   firmware.FailStep(EKoSimUpdateStep::Chunk, -6, 2);   // third chunk fails
//   ... run the kit's update ...
//   SKoSimFirmwareLog log = firmware.Log(1, 3);

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KoSimController.h"

enum class EKoSimUpdateStep
{
    Enter,
    FileInfo,
    Chunk,
    Digest,
};

// What one device received during its last update.
struct SKoSimFirmwareLog
{
    std::vector<uint32_t> vecModes;          // every enter message's mode
    bool bFileInfo = false;                  // a file information arrived
    uint32_t nAnnouncedSize = 0;
    std::vector<uint8_t> byNameField;        // the 32 bytes of the name field
    std::vector<std::pair<uint32_t, uint32_t>> vecChunks;  // offset and length of each chunk
    std::vector<uint8_t> byReceived;         // the file as it arrived
    std::string szDigest;                    // the digest text as it arrived
    bool bDigestMatched = false;
    uint32_t nViolations = 0;                // malformed messages, gaps or overlaps
    uint32_t nRestarts = 0;                  // restarts the device went through
};

class CKoSimFirmwareUpdate
{
public:
    static constexpr uint16_t c_nUpdateCmd = 3;
    static constexpr uint16_t c_nControlStatusRegister = 1003;
    static constexpr uint16_t c_nDeviceStatusRegister = 7;
    static constexpr uint16_t c_nControlSystemRegister = 1004;
    static constexpr uint16_t c_nDeviceSystemRegister = 18;
    static constexpr uint16_t c_nControlVersionRegister = 1001;
    static constexpr uint16_t c_nDeviceVersionRegister = 8;
    static constexpr int32_t c_nSystemBootLoader = 1;
    static constexpr int32_t c_nSystemApplication = 2;
    static constexpr uint32_t c_nBootLoaderMode = 2;
    static constexpr uint32_t c_nMaxChunk = 32;
    static constexpr size_t c_nNameFieldSize = 32;
    static constexpr size_t c_nDigestSize = 32;
    // Result code of a malformed message (the kit's "length does not match").
    static constexpr int32_t c_nMalformed = -12;
    // Result code of a digest or size that does not match the file ("invalid file").
    static constexpr int32_t c_nMismatch = -11;

    // Installs the handlers of command 3 and makes every device run its
    // application (system registers default to 2).
    explicit CKoSimFirmwareUpdate(CKoSimController& sim);
    // Removes the handlers; restarts still scheduled are cancelled.
    ~CKoSimFirmwareUpdate();

    CKoSimFirmwareUpdate(const CKoSimFirmwareUpdate&) = delete;
    CKoSimFirmwareUpdate& operator=(const CKoSimFirmwareUpdate&) = delete;

    // The device runs its application in normal operation again (running
    // system 2, update status 0), whatever an earlier exchange left.
    void ResetDevice(uint8_t nGroup, uint8_t nMotor);

    // How long a restarting device refuses connections (default 30 ms).
    void SetRestartTime(uint32_t nMs);
    // Whether the enter message restarts the device into its boot loader;
    // by default the boot-loader mode (2) does and every other mode stays.
    void SetRestartOnEnter(bool bBootLoaderModeRestarts, bool bOtherModesRestart);

    // The step answers nCode (and does nothing else); for chunks, only the
    // chunk with index nChunkIndex (0 for the first) fails.
    void FailStep(EKoSimUpdateStep eStep, int32_t nCode, uint32_t nChunkIndex = 0);
    // The step gets no answer at all (the kit times out).
    void SilenceStep(EKoSimUpdateStep eStep, uint32_t nChunkIndex = 0);
    // After the enter message the device reports this status instead of 3 or 4.
    void SetStatusAfterEnter(int32_t nStatus);
    // After the enter message the device runs this system instead of the
    // one the mode asks for (it never reaches the wanted one).
    void SetSystemAfterEnter(int32_t nSystem);
    // After a good digest the device keeps reporting its update state.
    void StayInUpdateState(bool bStay);
    // After a good digest: restart (default) or go straight back to status 0.
    void SetRestartAfterDigest(bool bRestart);
    // After the final restart the device runs this system (default 2) and
    // reports this status (default 0).
    void SetFinalState(int32_t nSystem, int32_t nStatus);
    // The version text (and, for the controller, code) the device answers
    // after a successful update.
    void SetNewVersion(const std::string& szText, int32_t nCode);

    // Drops every connection and refuses new ones for nDownMs, as a device
    // that restarts. Runs on the simulator's scheduler; returns at once.
    bool RestartController(uint32_t nDownMs);

    SKoSimFirmwareLog Log(uint8_t nGroup, uint8_t nMotor) const;
    // Until the device has answered a good digest and finished its final
    // restart (or gone back to status 0).
    bool WaitForFinished(uint8_t nGroup, uint8_t nMotor, std::chrono::milliseconds bound);

private:
    // Everything the handlers and the scheduled restarts touch. They hold
    // it by shared pointer, so a restart that comes due after this object
    // is gone finds valid state (and does nothing).
    struct SState;
    std::shared_ptr<SState> m_pState;
};
