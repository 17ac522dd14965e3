/*
 * Keeps written register values per key and fallback values per register number, both behind one
 * mutex. Get prefers a written value, then the register's default, then zeros of
 * m_nDefaultReadSize bytes, and its result tells only whether the value was written. Memory
 * failures become false or empty output instead of escaping, and the constructor installs a
 * version default so the version register answers before any write.
 */
#include "KoSimRegisterStore.h"

#include <algorithm>
#include <new>

#include "KoSimFrame.h"

namespace
{
const char c_szDefaultVersion[] = "KoRobot Simulated Controller 1.0.0";
constexpr int32_t c_nDefaultVersionCode = 1;
}  // namespace

CKoSimRegisterStore::CKoSimRegisterStore()
{
    SetVersion(c_szDefaultVersion, c_nDefaultVersionCode, true);
}

std::vector<uint8_t> CKoSimRegisterStore::VersionValue(const std::string& szText, int32_t nCode, bool bWithCode)
{
    // The text is cut or zero-padded to c_nVersionTextSize bytes; with bWithCode the code follows
    // as a little-endian int32, making the value 4 bytes longer.
    std::vector<uint8_t> byValue(c_nVersionTextSize, 0);
    std::copy_n(szText.begin(), std::min(szText.size(), c_nVersionTextSize), byValue.begin());
    if (bWithCode)
        KoSimFrame::PutI32(byValue, nCode);
    return byValue;
}

bool CKoSimRegisterStore::SetVersion(const std::string& szText, int32_t nCode, bool bWithCode)
{
    try
    {
        // VersionValue allocates before SetDefault runs, so this catch covers that allocation,
        // which SetDefault's own handler cannot.
        return SetDefault(c_nVersionRegister, VersionValue(szText, nCode, bWithCode));
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool CKoSimRegisterStore::Set(const SKoSimRegisterKey& sKey, const std::vector<uint8_t>& byValue)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    try
    {
        // operator[] creates the entry on the first write, so its count becomes 1 then.
        SEntry& sEntry = m_mapValues[sKey];
        sEntry.byValue = byValue;
        ++sEntry.nWrites;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
}

bool CKoSimRegisterStore::Get(const SKoSimRegisterKey& sKey, std::vector<uint8_t>& byOut) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    try
    {
        auto itValue = m_mapValues.find(sKey);
        if (itValue != m_mapValues.end())
        {
            byOut = itValue->second.byValue;
            return true;
        }
        // Defaults are looked up by register number alone, so one default answers for every group
        // and motor.
        auto itDefault = m_mapDefaults.find(sKey.nRegister);
        if (itDefault != m_mapDefaults.end())
            byOut = itDefault->second;
        else
            byOut.assign(m_nDefaultReadSize, 0);
    }
    catch (const std::bad_alloc&)
    {
        // On allocation failure the caller gets an empty value, and still false.
        byOut.clear();
    }
    // Both fallbacks end here: only a written value makes Get return true.
    return false;
}

bool CKoSimRegisterStore::Written(const SKoSimRegisterKey& sKey, std::vector<uint8_t>* pOut) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto itValue = m_mapValues.find(sKey);
    if (itValue == m_mapValues.end())
        return false;
    if (pOut != nullptr)
    {
        try
        {
            *pOut = itValue->second.byValue;
        }
        catch (const std::bad_alloc&)
        {
            pOut->clear();
        }
    }
    return true;
}

size_t CKoSimRegisterStore::WriteCount(const SKoSimRegisterKey& sKey) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto itValue = m_mapValues.find(sKey);
    // Counts every Set, even one that stores the same bytes again; a key never written gives 0.
    return itValue == m_mapValues.end() ? 0 : itValue->second.nWrites;
}

bool CKoSimRegisterStore::SetDefault(uint16_t nRegister, const std::vector<uint8_t>& byValue)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    try
    {
        m_mapDefaults[nRegister] = byValue;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
}

void CKoSimRegisterStore::ClearDefault(uint16_t nRegister)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapDefaults.erase(nRegister);
}

void CKoSimRegisterStore::SetDefaultReadSize(size_t nSize)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nDefaultReadSize = nSize;
}

void CKoSimRegisterStore::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only written values go; defaults and the default read size stay, so later reads fall back to
    // them.
    m_mapValues.clear();
}
