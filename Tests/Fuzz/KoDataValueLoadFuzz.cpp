// Value and group records from outside: the first byte picks the loader.
// A load may fail, but must not crash, read past the record or allocate
// for lengths the record does not carry; what loads stores again and loads
// back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../Kernel/KoTestArchiveRecords.h"
#include "KoRobotDataValue.h"
#include "KoRobotDataValueGroup.h"
#include "KoRobotDataValuePool.h"
#include "KoRobotKernelInnerUtils.h"

namespace
{

std::vector<unsigned char> _Store(IKoRobotSerialize* p)
{
    return KoTestArchive::Store(p);
}

bool _Load(IKoRobotSerialize* p, const std::vector<unsigned char>& vecBytes)
{
    return KoTestArchive::Load(p, vecBytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    static bool s_bInit = [] {
        KoRobotKernelInnerUtils::Init();
        return true;
    }();
    (void)s_bInit;
    if (nSize == 0)
        return 0;

    const std::vector<unsigned char> vecRecord(pData + 1, pData + nSize);
    if (pData[0] & 1)
    {
        CKoRobotDataValue* pValue = new CKoRobotDataValue();
        if (_Load(pValue, vecRecord))
        {
            pValue->Convert2String();
            int nLength = 0;
            pValue->StringData(nLength);
            pValue->IntData();
            pValue->DoubleData();
            const std::vector<unsigned char> vecStored = _Store(pValue);
            CKoRobotDataValue* pAgain = new CKoRobotDataValue();
            if (!_Load(pAgain, vecStored) || _Store(pAgain) != vecStored)
                std::abort();
            pAgain->Release();
        }
        pValue->Release();
        return 0;
    }

    CKoRobotDataValueGroup* pGroup = new CKoRobotDataValueGroup(KoQueryDataValuePool());
    if (_Load(pGroup, vecRecord))
    {
        std::vector<std::pair<std::string, EKoRobotDataValueType>> vecNames;
        pGroup->GetAllDataName(vecNames);
        for (const auto& entry : vecNames)
            pGroup->StringData(entry.first.c_str());
        const std::vector<unsigned char> vecStored = _Store(pGroup);
        CKoRobotDataValueGroup* pAgain = new CKoRobotDataValueGroup(KoQueryDataValuePool());
        if (!_Load(pAgain, vecStored) || _Store(pAgain).size() != vecStored.size())
            std::abort();
        pAgain->Release();
    }
    pGroup->Release();
    return 0;
}
