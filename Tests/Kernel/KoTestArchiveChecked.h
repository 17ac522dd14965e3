#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "KoTestArchiveRecords.h"

namespace KoTestArchive
{

// What an object stores, failing the test when the store itself reports a
// failure: a record cut short by a failed write must not pass for a good one.
inline std::vector<unsigned char> StoreChecked(IKoRobotSerialize* pObject)
{
    bool bResult = false;
    const std::vector<unsigned char> vecRecord = Store(pObject, &bResult);
    EXPECT_TRUE(bResult);
    return vecRecord;
}

} // namespace KoTestArchive
