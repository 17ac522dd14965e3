/*
 * Exercises the named value group, a map from name to one typed value whose typed getters return
 * zero and set the error to -1 when the name is missing or holds another type. Each test gets a
 * fresh group from the fixture only after the kernel utilities start, because group creation and
 * every setter draw values from the pool that start-up makes. _FillEveryType and _ExpectEveryType
 * write and check thirteen entries per salt, so the round-trip tests cover every type in bulk.
 * _Sorted gives an order-independent name list for comparing whole groups, and records are stored
 * and loaded through the KoTestArchive helpers and through a real file archive.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

#include "IKoRobotArchive.h"
#include "IKoRobotDataValueGroup.h"
#include "IKoRobotFile.h"
#include "KoRobotDataValue.h"
#include "KoRobotDataValueGroup.h"
#include "KoRobotDataValuePool.h"
#include "KoRobotKernelInnerUtils.h"
#include "KoTestArchiveChecked.h"

namespace
{

typedef std::vector<unsigned char> Bytes;
typedef std::vector<std::pair<std::string, EKoRobotDataValueType>> Names;

class DataValueGroup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Init must come before the group is made;
        // WithoutThePoolSettersFailAndCopiesLeaveEntriesOut shows that creation fails once Destroy
        // has run.
        KoRobotKernelInnerUtils::Init();
        ASSERT_TRUE(KoCreateRobotValueDataGroup(&m_pGroup));
    }
    void TearDown() override
    {
        // The group is released before Destroy, the reverse of the start-up order in SetUp.
        KoRefRelease(&m_pGroup);
        KoRobotKernelInnerUtils::Destroy();
    }

    static IKoRobotDataValueGroup* _NewGroup()
    {
        IKoRobotDataValueGroup* pGroup = nullptr;
        // EXPECT rather than ASSERT, since gtest allows ASSERT only in functions returning void;
        // on failure the caller gets nullptr.
        EXPECT_TRUE(KoCreateRobotValueDataGroup(&pGroup));
        return pGroup;
    }

    IKoRobotDataValueGroup* m_pGroup = nullptr;
};

Names _Sorted(IKoRobotDataValueGroup* pGroup)
{
    Names names;
    pGroup->GetAllDataName(names);
    // Pairs sort by name and then by type, so two groups compare equal whatever order
    // GetAllDataName fills them in.
    std::sort(names.begin(), names.end());
    return names;
}

// One entry of every type under its own name.
void _FillEveryType(IKoRobotDataValueGroup* pGroup, int nSalt)
{
    // The salt makes every name unique and every value distinct: salt 8 gives "int8" holding -8000
    // and a block whose third byte is 8, so thirteen entries per salt never collide.
    const std::string strSalt = std::to_string(nSalt);
    const unsigned char byBlock[] = {0xDE, 0xAD, static_cast<unsigned char>(nSalt)};
    EXPECT_EQ(0, pGroup->SetValue(("bool" + strSalt).c_str(), nSalt % 2 == 0));
    EXPECT_EQ(0, pGroup->SetValue(("char" + strSalt).c_str(), static_cast<char>('a' + nSalt % 26)));
    EXPECT_EQ(0, pGroup->SetValue(("byte" + strSalt).c_str(), static_cast<unsigned char>(nSalt)));
    EXPECT_EQ(0, pGroup->SetValue(("short" + strSalt).c_str(), static_cast<short>(-nSalt)));
    EXPECT_EQ(0, pGroup->SetValue(("ushort" + strSalt).c_str(), static_cast<unsigned short>(nSalt)));
    EXPECT_EQ(0, pGroup->SetValue(("int" + strSalt).c_str(), -nSalt * 1000));
    // With salts below 100 each value stays inside its type: 4000000000 + 99 is under UINT_MAX,
    // and 18000000000000000000 + 99 is under ULLONG_MAX.
    EXPECT_EQ(0, pGroup->SetValue(("uint" + strSalt).c_str(), 4000000000u + nSalt));
    // n + 0.25 is exact in a float for these small salts, so the exact comparison in
    // _ExpectEveryType is sound.
    EXPECT_EQ(0, pGroup->SetValue(("float" + strSalt).c_str(), nSalt + 0.25f));
    EXPECT_EQ(0, pGroup->SetValue(("double" + strSalt).c_str(), nSalt * 1e200));
    EXPECT_EQ(0, pGroup->SetValue(("ll" + strSalt).c_str(), -9000000000000000000LL + nSalt));
    EXPECT_EQ(0, pGroup->SetValue(("ull" + strSalt).c_str(), 18000000000000000000ULL + nSalt));
    EXPECT_EQ(0, pGroup->SetValue(("text" + strSalt).c_str(), ("value " + strSalt).c_str()));
    EXPECT_EQ(0, pGroup->SetValue(("block" + strSalt).c_str(), byBlock, 3));
}

void _ExpectEveryType(IKoRobotDataValueGroup* pGroup, int nSalt)
{
    const std::string s = std::to_string(nSalt);
    int nError = 0;
    // nError is checked only after the block read, so at that point it reflects the BlockData
    // call.
    EXPECT_EQ(nSalt % 2 == 0, pGroup->BoolData(("bool" + s).c_str(), &nError));
    EXPECT_EQ(static_cast<char>('a' + nSalt % 26), pGroup->CharData(("char" + s).c_str()));
    EXPECT_EQ(static_cast<unsigned char>(nSalt), pGroup->ByteData(("byte" + s).c_str()));
    EXPECT_EQ(static_cast<short>(-nSalt), pGroup->ShortData(("short" + s).c_str()));
    EXPECT_EQ(static_cast<unsigned short>(nSalt), pGroup->UShortData(("ushort" + s).c_str()));
    EXPECT_EQ(-nSalt * 1000, pGroup->IntData(("int" + s).c_str()));
    EXPECT_EQ(4000000000u + nSalt, pGroup->UintData(("uint" + s).c_str()));
    EXPECT_EQ(nSalt + 0.25f, pGroup->FloatData(("float" + s).c_str()));
    EXPECT_EQ(nSalt * 1e200, pGroup->DoubleData(("double" + s).c_str()));
    EXPECT_EQ(-9000000000000000000LL + nSalt, pGroup->LonglongData(("ll" + s).c_str()));
    EXPECT_EQ(18000000000000000000ULL + nSalt, pGroup->ULonglongData(("ull" + s).c_str()));
    const char* szText = pGroup->StringData(("text" + s).c_str());
    // ASSERT stops before a null pointer is turned into a std::string.
    ASSERT_NE(nullptr, szText);
    EXPECT_EQ("value " + s, szText);
    unsigned int nCount = 0;
    const unsigned char* pBlock = pGroup->BlockData(("block" + s).c_str(), nCount, &nError);
    // ASSERT guards the pBlock[2] read against a shorter or missing block.
    ASSERT_EQ(3u, nCount);
    EXPECT_EQ(static_cast<unsigned char>(nSalt), pBlock[2]);
    EXPECT_EQ(0, nError);
}

} // namespace

TEST_F(DataValueGroup, NamesHoldOneValueOfAnyType)
{
    ASSERT_EQ(0, m_pGroup->SetValue("x", 5));
    // The 7 is a sentinel showing that the getter writes 0 on success rather than leaving the
    // variable alone.
    int nError = 7;
    EXPECT_EQ(5, m_pGroup->IntData("x", &nError));
    EXPECT_EQ(0, nError);
    // An int entry is not converted for the unsigned getter: the result is 0 and the error is -1.
    EXPECT_EQ(0u, m_pGroup->UintData("x", &nError));
    EXPECT_EQ(-1, nError);
    nError = 7;
    EXPECT_EQ(0, m_pGroup->IntData("y", &nError));
    EXPECT_EQ(-1, nError);
    EXPECT_EQ(nullptr, m_pGroup->StringData("x", &nError));

    // A new value under a present name replaces it and releases the old.
    IKoRobotDataValue* pOld = nullptr;
    // GetValue hands out a reference that the caller must release, as on the later Release call.
    ASSERT_EQ(0, m_pGroup->GetValue("x", &pOld));
    ASSERT_EQ(0, m_pGroup->SetValue("x", "abc"));
    EXPECT_EQ(eKoDataString, m_pGroup->GetDataValueType("x"));
    EXPECT_EQ(eKoDataNone, m_pGroup->GetDataValueType("y"));
    EXPECT_EQ(5, pOld->IntData()); // still ours until we release it
    pOld->Release();

    EXPECT_EQ(0, m_pGroup->RemoveValue("x"));
    // Removing an absent name returns -1.
    EXPECT_EQ(-1, m_pGroup->RemoveValue("x"));
    EXPECT_FALSE(m_pGroup->HasValue("x"));
}

TEST_F(DataValueGroup, EmptyNameIsRefusedByTheObjectCallsOnly)
{
    IKoRobotDataValue* pValue = nullptr;
    ASSERT_EQ(0, KoCreateRobotIntData(3, &pValue));
    // The object-taking SetValue refuses an empty or null name and a null value with -1.
    EXPECT_EQ(-1, m_pGroup->SetValue("", pValue));
    EXPECT_EQ(-1, m_pGroup->SetValue(nullptr, pValue));
    EXPECT_EQ(-1, m_pGroup->SetValue("v", static_cast<IKoRobotDataValue*>(nullptr)));

    // The typed setters do accept an empty name, making an entry that HasValue, GetValue and
    // RemoveValue do not see but IntData and GetAllDataName do.
    ASSERT_EQ(0, m_pGroup->SetValue("", 42));
    EXPECT_FALSE(m_pGroup->HasValue(""));
    IKoRobotDataValue* pOut = nullptr;
    EXPECT_EQ(-1, m_pGroup->GetValue("", &pOut));
    EXPECT_EQ(nullptr, pOut);
    EXPECT_EQ(-1, m_pGroup->RemoveValue(""));
    EXPECT_EQ(42, m_pGroup->IntData(""));
    EXPECT_EQ((Names{{"", eKoDataInt}}), _Sorted(m_pGroup));

    // The group shares the value it was given; GetValue hands out that one.
    ASSERT_EQ(0, m_pGroup->SetValue("v", pValue));
    ASSERT_EQ(0, m_pGroup->GetValue("v", &pOut));
    // The same pointer comes back, so the group shares the value rather than copying it.
    EXPECT_EQ(pValue, pOut);
    pOut->Release();
    pValue->Release();
    // After both caller references are released the value is still readable, so the group holds
    // its own reference.
    EXPECT_EQ(3, m_pGroup->IntData("v"));
}

TEST_F(DataValueGroup, GetAllDataNameAppends)
{
    Names names = {{"p", eKoDataBool}, {"q", eKoDataBool}};
    m_pGroup->SetValue("a", 1.0);
    m_pGroup->SetValue("b", true);
    m_pGroup->SetValue("c", "t");
    // The three names are appended to the two already there: 2 + 3 = 5, which is also the count
    // returned.
    EXPECT_EQ(5u, m_pGroup->GetAllDataName(names));
    EXPECT_EQ(0, m_pGroup->ClearAllValues());
    // Clearing an empty group still returns 0.
    EXPECT_EQ(0, m_pGroup->ClearAllValues());
    EXPECT_TRUE(_Sorted(m_pGroup).empty());
}

TEST_F(DataValueGroup, GoldenRecords)
{
    // An empty group stores a five-byte record.
    EXPECT_EQ((Bytes{0x01, 0, 0, 0, 0}), KoTestArchive::StoreChecked(m_pGroup));

    ASSERT_EQ(0, m_pGroup->SetValue("a", 1));
    const Bytes vecExpected = {0x01, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 'a', 0,
                               0x01, 0x04, 0, 0, 0, 0x04, 0, 0, 0, 0x01, 0, 0, 0};
    EXPECT_EQ(vecExpected, KoTestArchive::StoreChecked(m_pGroup));

    // Loading keeps a value already present under the same name.
    IKoRobotDataValueGroup* pOther = _NewGroup();
    ASSERT_EQ(0, pOther->SetValue("a", "kept"));
    ASSERT_EQ(0, pOther->SetValue("b", 2));
    // Load succeeds yet keeps "a" as "kept" and leaves "b" alone, so loading merges into the group
    // and names already present win.
    EXPECT_TRUE(KoTestArchive::Load(pOther, vecExpected));
    EXPECT_STREQ("kept", pOther->StringData("a"));
    EXPECT_EQ(2, pOther->IntData("b"));
    pOther->Release();
}

TEST_F(DataValueGroup, ManyEntriesRoundTrip)
{
    // 100 salts of thirteen entries each make 1300 entries.
    for (int i = 0; i < 100; ++i)
        _FillEveryType(m_pGroup, i);
    const Bytes vecRecord = KoTestArchive::StoreChecked(m_pGroup);

    // A group built directly on the pool must load the same record as one from the factory.
    IKoRobotDataValueGroup* pLoaded = new CKoRobotDataValueGroup(KoQueryDataValuePool());
    ASSERT_TRUE(KoTestArchive::Load(pLoaded, vecRecord));
    EXPECT_EQ(_Sorted(m_pGroup), _Sorted(pLoaded));
    for (int i = 0; i < 100; ++i)
        _ExpectEveryType(pLoaded, i);
    pLoaded->Release();
}

TEST_F(DataValueGroup, MalformedRecordsFailWithoutHarm)
{
    _FillEveryType(m_pGroup, 3);
    const Bytes vecRecord = KoTestArchive::StoreChecked(m_pGroup);

    // Every cut of a good record fails; none reads past what it was given.
    for (size_t nCut = 0; nCut < vecRecord.size(); ++nCut)
    {
        IKoRobotDataValueGroup* pGroup = _NewGroup();
        EXPECT_FALSE(KoTestArchive::Load(pGroup, Bytes(vecRecord.begin(), vecRecord.begin() + nCut)))
            << "cut at " << nCut;
        pGroup->Release();
    }

    struct SCase
    {
        const char* szName;
        Bytes vecRecord;
        bool bResult;
        size_t nEntries;
    };
    // Every case starts from a group holding "present" = 1; nEntries counts that entry, so 1 means
    // the record added nothing and 2 means it added one name.
    const SCase cases[] = {
        {"version 2", {0x02, 0, 0, 0, 0}, false, 1},
        {"version 0", {0x00, 0, 0, 0, 0}, false, 1},
        {"count 0", {0x01, 0, 0, 0, 0}, true, 1},
        {"negative count", {0x01, 0xFF, 0xFF, 0xFF, 0xFF}, true, 1},
        {"huge count, no entries", {0x01, 0xFF, 0xFF, 0xFF, 0x7F}, false, 1},
        {"huge name length", {0x01, 0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}, false, 1},
        {"value cut short",
         {0x01, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 'b', 0, 0x01, 0x04, 0, 0, 0, 0x04, 0, 0, 0, 0x01}, false, 1},
        {"name without its NUL",
         {0x01, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 'b', 'c', 0x01, 0x04, 0, 0, 0, 0, 0, 0, 0}, true, 2},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        IKoRobotDataValueGroup* pGroup = _NewGroup();
        ASSERT_EQ(0, pGroup->SetValue("present", 1));
        EXPECT_EQ(c.bResult, KoTestArchive::Load(pGroup, c.vecRecord));
        const Names names = _Sorted(pGroup);
        EXPECT_EQ(c.nEntries, names.size());
        EXPECT_EQ(1, pGroup->IntData("present"));
        // Sorted, the two names are "bc" and "present", so the loaded name sits first: the two
        // bytes before the value are taken as the name even with no NUL among them.
        if (c.nEntries == 2)
        {
            EXPECT_EQ("bc", names[0].first);
        }
        pGroup->Release();
    }
}

TEST_F(DataValueGroup, CloneAndCopyShareNoValue)
{
    _FillEveryType(m_pGroup, 8);
    IKoRobotDataValueGroup* pClone = m_pGroup->Clone();
    ASSERT_NE(nullptr, pClone);
    _ExpectEveryType(pClone, 8);
    // Only the record sizes are compared, not their bytes.
    EXPECT_EQ(KoTestArchive::StoreChecked(m_pGroup).size(), KoTestArchive::StoreChecked(pClone).size());

    IKoRobotDataValue* pFromClone = nullptr;
    ASSERT_EQ(0, pClone->GetValue("int8", &pFromClone));
    IKoRobotDataValue* pReplacement = nullptr;
    ASSERT_EQ(0, KoCreateRobotStringData("changed", &pReplacement));
    // Copy turns the clone's "int8" into a string; the original still reads -8000, so Clone
    // duplicates each value rather than sharing it.
    pFromClone->Copy(pReplacement);
    EXPECT_EQ(-8000, m_pGroup->IntData("int8"));
    EXPECT_STREQ("changed", pClone->StringData("int8"));
    pReplacement->Release();
    pFromClone->Release();

    // Copy replaces everything; from itself or from nothing it changes nothing.
    IKoRobotDataValueGroup* pTarget = _NewGroup();
    pTarget->SetValue("only here", 1);
    pTarget->Copy(m_pGroup);
    // Copy replaces the whole content, so names only in the target are dropped.
    EXPECT_FALSE(pTarget->HasValue("only here"));
    EXPECT_EQ(_Sorted(m_pGroup), _Sorted(pTarget));
    // Copying from itself or from null leaves the entries as they were.
    pTarget->Copy(pTarget);
    pTarget->Copy(nullptr);
    EXPECT_EQ(_Sorted(m_pGroup), _Sorted(pTarget));

    pTarget->Release();
    pClone->Release();
}

TEST_F(DataValueGroup, WithoutThePoolSettersFailAndCopiesLeaveEntriesOut)
{
    ASSERT_EQ(0, m_pGroup->SetValue("a", 1));
    IKoRobotDataValueGroup* pTarget = _NewGroup();
    // The pool goes away while m_pGroup and pTarget still exist.
    KoRobotKernelInnerUtils::Destroy();

    IKoRobotDataValueGroup* pNone = nullptr;
    EXPECT_FALSE(KoCreateRobotValueDataGroup(&pNone));
    EXPECT_EQ(nullptr, pNone);
    pTarget->Copy(m_pGroup);
    // Copy needs the pool to make each entry's value, so with none left the target ends up with no
    // entries.
    EXPECT_TRUE(_Sorted(pTarget).empty());
    EXPECT_EQ(-1, pTarget->SetValue("b", 2));
    EXPECT_EQ(-1, m_pGroup->SetValue("a", "text"));
    EXPECT_EQ(-1, m_pGroup->SetValue("c", "xy", 2));
    // The entry stays, emptied with the pool that made its value.
    EXPECT_TRUE(m_pGroup->HasValue("a"));
    EXPECT_EQ(eKoDataNone, m_pGroup->GetDataValueType("a"));
    pTarget->Release();
}

TEST_F(DataValueGroup, ThousandEntriesRoundTripThroughADiskFile)
{
    for (int i = 0; i < 77; ++i)
        _FillEveryType(m_pGroup, i);
    // 77 salts of thirteen entries each make 1001 entries.
    ASSERT_EQ(1001u, _Sorted(m_pGroup).size());

    char szPath[] = "/tmp/KoRobotGroupXXXXXX";
    // mkstemp creates a unique file and opens it; the descriptor is closed because the file object
    // reopens the path itself.
    const int nFd = mkstemp(szPath);
    ASSERT_GE(nFd, 0);
    close(nFd);

    IKoRobotFile* pFile = nullptr;
    IKoRobotArchive* pArchive = nullptr;
    ASSERT_TRUE(KoCreateRobotFile(&pFile));
    ASSERT_TRUE(KoCreateRobotArchive(&pArchive));
    // The file and archive are opened with true for the storing pass and with false for the
    // loading pass below.
    ASSERT_TRUE(pFile->Open(szPath, true));
    ASSERT_TRUE(pArchive->Attach(pFile, true));
    EXPECT_TRUE(m_pGroup->Serialize(pArchive));
    // The archive is detached before the file is closed, on both passes.
    pArchive->Detach();
    EXPECT_TRUE(pFile->Close());
    struct stat sInfo;
    ASSERT_EQ(0, stat(szPath, &sInfo));
    // The file is exactly as long as the in-memory record, so Serialize writes nothing beyond the
    // group's record.
    EXPECT_EQ(static_cast<off_t>(KoTestArchive::StoreChecked(m_pGroup).size()), sInfo.st_size);

    IKoRobotDataValueGroup* pLoaded = _NewGroup();
    ASSERT_TRUE(pFile->Open(szPath, false));
    ASSERT_TRUE(pArchive->Attach(pFile, false));
    EXPECT_TRUE(pLoaded->Serialize(pArchive));
    pArchive->Detach();
    pFile->Close();
    // The temporary file is removed before the checks, so a failed expectation cannot leave it
    // behind.
    std::remove(szPath);

    EXPECT_EQ(_Sorted(m_pGroup), _Sorted(pLoaded));
    for (int i = 0; i < 77; ++i)
        _ExpectEveryType(pLoaded, i);
    pLoaded->Release();
    pArchive->Release();
    pFile->Release();
}
