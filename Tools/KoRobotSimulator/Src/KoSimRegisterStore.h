#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

// Where a register value lives: the device address of the frame, the finger
// prefix (-1 for frames without one) and the register number.
struct SKoSimRegisterKey
{
    uint8_t nGroup = 0;
    uint8_t nMotor = 0;
    int nPrefix = -1;
    uint16_t nRegister = 0;

    bool operator<(const SKoSimRegisterKey& sOther) const
    {
        return std::tie(nGroup, nMotor, nPrefix, nRegister) <
               std::tie(sOther.nGroup, sOther.nMotor, sOther.nPrefix, sOther.nRegister);
    }
};

// Register values of the simulated controller. A read returns the value
// last written to the same key; before that, the register's default (set per
// register number, for every address) and otherwise c_nDefaultReadSize zero
// bytes, long enough for every record the kit reads. All methods lock.
class CKoSimRegisterStore
{
public:
    static constexpr size_t c_nDefaultReadSize = 256;
    static constexpr uint16_t c_nVersionRegister = 1001;
    static constexpr size_t c_nVersionTextSize = 64;

    CKoSimRegisterStore();

    // False only when memory runs out.
    bool Set(const SKoSimRegisterKey& sKey, const std::vector<uint8_t>& byValue);
    // Fills byOut with the value or the default; true when a value was
    // written to this key, false when the default was used.
    bool Get(const SKoSimRegisterKey& sKey, std::vector<uint8_t>& byOut) const;
    // Whether the key was written, and if so its value.
    bool Written(const SKoSimRegisterKey& sKey, std::vector<uint8_t>* pOut = nullptr) const;
    size_t WriteCount(const SKoSimRegisterKey& sKey) const;

    bool SetDefault(uint16_t nRegister, const std::vector<uint8_t>& byValue);
    void ClearDefault(uint16_t nRegister);
    void SetDefaultReadSize(size_t nSize);

    // Default of register 1001: the text zero-padded (or cut) to 64 bytes,
    // then the int32 version code when bWithCode is true.
    bool SetVersion(const std::string& szText, int32_t nCode, bool bWithCode = true);
    static std::vector<uint8_t> VersionValue(const std::string& szText, int32_t nCode, bool bWithCode);

    // Forgets every written value; defaults stay.
    void Clear();

private:
    struct SEntry
    {
        std::vector<uint8_t> byValue;
        size_t nWrites = 0;
    };

    mutable std::mutex m_mutex;
    std::map<SKoSimRegisterKey, SEntry> m_mapValues;
    std::map<uint16_t, std::vector<uint8_t>> m_mapDefaults;
    size_t m_nDefaultReadSize = c_nDefaultReadSize;
};
