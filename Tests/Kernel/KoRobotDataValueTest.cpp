/*
 * Tests single typed values: creation through the pooled factories, the typed getters, text
 * conversion, the binary record, malformed records, copy and clone, pool reuse and lifetime, use
 * from several threads, and blocks filled from a memory stream. The fixture starts and stops the
 * kernel utilities around each test because every factory draws from the pool they create. _Record
 * builds records by hand, and _ValueCases lists each type at an extreme with its stored length, a
 * check of the held value and its expected text. The table-driven test walks those cases through
 * creation, reading, printing, storing and loading.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "IKoRobotMemDataStream.h"
#include "IKoRobotMemoryBlock.h"
#include "KoRobotDataValue.h"
#include "KoRobotDataValuePool.h"
#include "KoRobotKernelInnerUtils.h"
#include "KoTestArchiveChecked.h"

namespace
{

typedef std::vector<unsigned char> Bytes;

class DataValue : public ::testing::Test
{
protected:
    void SetUp() override { KoRobotKernelInnerUtils::Init(); }
    void TearDown() override { KoRobotKernelInnerUtils::Destroy(); }
};

// Builds a version byte, then the type and the count as four little-endian bytes each, then the
// body; a count of -3 goes through uint32_t as FD FF FF FF.
Bytes _Record(uint8_t byVersion, uint32_t nType, int32_t nCount, const Bytes& vecBody)
{
    Bytes vec;
    vec.push_back(byVersion);
    for (int i = 0; i < 4; ++i)
        vec.push_back(static_cast<unsigned char>(nType >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        vec.push_back(static_cast<unsigned char>(static_cast<uint32_t>(nCount) >> (8 * i)));
    for (unsigned char by : vecBody)
        vec.push_back(by);
    return vec;
}

// Reads the value through every scalar getter: exactly the one of its own
// type may succeed.
int _SucceedingGetters(IKoRobotDataValue* p)
{
    // nOk counts the getters that report success.
    int nOk = 0;
    int nErr = 0;
    const std::function<void()> getters[] = {
        [&] { p->BoolData(&nErr); },     [&] { p->CharData(&nErr); },      [&] { p->ByteData(&nErr); },
        [&] { p->ShortData(&nErr); },    [&] { p->UShortData(&nErr); },    [&] { p->IntData(&nErr); },
        [&] { p->UintData(&nErr); },     [&] { p->FloatData(&nErr); },     [&] { p->DoubleData(&nErr); },
        [&] { p->LonglongData(&nErr); }, [&] { p->ULonglongData(&nErr); },
    };
    for (const auto& get : getters)
    {
        // Each getter starts from the 7 sentinel, so one that never writes the error is caught by
        // the check that follows.
        nErr = 7;
        get();
        EXPECT_TRUE(nErr == 0 || nErr == -1);
        nOk += nErr == 0 ? 1 : 0;
    }
    return nOk;
}

struct SValueCase
{
    const char* szName;
    std::function<int(IKoRobotDataValue**)> create;
    EKoRobotDataValueType eType;
    // nLength is the number of value bytes stored after the nine-byte header, so for strings it
    // counts the NUL: "abc" stores 4 and "" stores 1.
    unsigned int nLength;
    std::function<bool(IKoRobotDataValue*)> holds;
    // A null szText means the printed text is not compared; only its size is checked.
    const char* szText;
};

// The block holds a zero byte in the middle, so it is compared with memcmp and not as text.
const unsigned char s_byBlock[] = {0x01, 0xAB, 0x00, 0xFF};

std::vector<SValueCase> _ValueCases()
{
    return {
        {"bool true", [](IKoRobotDataValue** pp) { return KoCreateRobotBoolData(true, pp); }, eKoDataBool, 1,
         [](IKoRobotDataValue* p) { return p->BoolData() == true; }, "1"},
        {"bool false", [](IKoRobotDataValue** pp) { return KoCreateRobotBoolData(false, pp); }, eKoDataBool, 1,
         [](IKoRobotDataValue* p) { return p->BoolData() == false; }, "0"},
        {"char", [](IKoRobotDataValue** pp) { return KoCreateRobotCharData('A', pp); }, eKoDataChar, 2,
         [](IKoRobotDataValue* p) { return p->CharData() == 'A'; }, "A"},
        {"byte cut to 8 bits", [](IKoRobotDataValue** pp) { return KoCreateRobotByteData(511, pp); }, eKoDataByte, 1,
         [](IKoRobotDataValue* p) { return p->ByteData() == 255; }, "255"},
        {"short min", [](IKoRobotDataValue** pp) { return KoCreateRobotShortData(SHRT_MIN, pp); }, eKoDataShort, 2,
         [](IKoRobotDataValue* p) { return p->ShortData() == SHRT_MIN; }, "-32768"},
        {"ushort max", [](IKoRobotDataValue** pp) { return KoCreateRobotUShortData(USHRT_MAX, pp); }, eKoDataUShort,
         2, [](IKoRobotDataValue* p) { return p->UShortData() == USHRT_MAX; }, "65535"},
        {"int min", [](IKoRobotDataValue** pp) { return KoCreateRobotIntData(INT_MIN, pp); }, eKoDataInt, 4,
         [](IKoRobotDataValue* p) { return p->IntData() == INT_MIN; }, "-2147483648"},
        {"uint max", [](IKoRobotDataValue** pp) { return KoCreateRobotUintData(UINT_MAX, pp); }, eKoDataUint, 4,
         [](IKoRobotDataValue* p) { return p->UintData() == UINT_MAX; }, "4294967295"},
        {"float", [](IKoRobotDataValue** pp) { return KoCreateRobotFloatData(1.5f, pp); }, eKoDataFloat, 4,
         [](IKoRobotDataValue* p) { return p->FloatData() == 1.5f; }, "1.500000"},
        {"float lowest", [](IKoRobotDataValue** pp) { return KoCreateRobotFloatData(-FLT_MAX, pp); }, eKoDataFloat, 4,
         [](IKoRobotDataValue* p) { return p->FloatData() == -FLT_MAX; }, nullptr},
        {"double tiny", [](IKoRobotDataValue** pp) { return KoCreateRobotDoubleData(DBL_MIN, pp); }, eKoDataDouble,
         8, [](IKoRobotDataValue* p) { return p->DoubleData() == DBL_MIN; }, "0.000000"},
        {"longlong min", [](IKoRobotDataValue** pp) { return KoCreateRobotLonglongData(LLONG_MIN, pp); },
         eKoDataLonglong, 8, [](IKoRobotDataValue* p) { return p->LonglongData() == LLONG_MIN; },
         "-9223372036854775808"},
        {"ulonglong max", [](IKoRobotDataValue** pp) { return KoCreateRobotULonglongData(ULLONG_MAX, pp); },
         eKoDataULonglong, 8, [](IKoRobotDataValue* p) { return p->ULonglongData() == ULLONG_MAX; },
         "18446744073709551615"},
        {"string", [](IKoRobotDataValue** pp) { return KoCreateRobotStringData("abc", pp); }, eKoDataString, 4,
         [](IKoRobotDataValue* p) {
             int n = 0;
             const char* sz = p->StringData(n);
             return n == 4 && sz != nullptr && std::strcmp(sz, "abc") == 0;
         },
         "abc"},
        {"empty string", [](IKoRobotDataValue** pp) { return KoCreateRobotStringData("", pp); }, eKoDataString, 1,
         [](IKoRobotDataValue* p) {
             int n = 0;
             const char* sz = p->StringData(n);
             return n == 1 && sz != nullptr && sz[0] == '\0';
         },
         ""},
        {"block", [](IKoRobotDataValue** pp) { return KoCreateRobotBlockData(s_byBlock, 4, pp); }, eKoDataBlock, 4,
         [](IKoRobotDataValue* p) {
             unsigned int n = 0;
             const unsigned char* pb = p->BlockData(n);
             return n == 4 && pb != nullptr && std::memcmp(pb, s_byBlock, 4) == 0;
         },
         "01ab00ff"},
        {"empty block", [](IKoRobotDataValue** pp) { return KoCreateRobotBlockData(s_byBlock, 0, pp); },
         eKoDataBlock, 0,
         [](IKoRobotDataValue* p) {
             unsigned int n = 9;
             return p->BlockData(n) == nullptr && n == 0;
         },
         ""},
    };
}

} // namespace

TEST_F(DataValue, EveryTypeHoldsReadsPrintsAndRoundTripsItsExtremes)
{
    for (const SValueCase& c : _ValueCases())
    {
        SCOPED_TRACE(c.szName);
        IKoRobotDataValue* pValue = nullptr;
        ASSERT_EQ(0, c.create(&pValue));
        ASSERT_NE(nullptr, pValue);
        EXPECT_EQ(c.eType, pValue->GetDataValueType());
        EXPECT_TRUE(c.holds(pValue));
        const bool bScalar = c.eType != eKoDataString && c.eType != eKoDataBlock;
        // A scalar value passes exactly its own getter and fails the other ten; strings and blocks
        // pass none of them.
        EXPECT_EQ(bScalar ? 1 : 0, _SucceedingGetters(pValue));

        // The 99 sentinel shows that Convert2String always sets the size.
        unsigned int nSize = 99;
        const std::string strText = pValue->Convert2String(&nSize);
        if (c.szText != nullptr)
        {
            EXPECT_EQ(c.szText, strText);
        }
        // The size counts the text's NUL, so "abc" reports 4, while a value with no bytes (the
        // empty block) reports 0.
        EXPECT_EQ(c.nLength == 0 ? 0u : strText.size() + 1, nSize);

        const Bytes vecRecord = KoTestArchive::StoreChecked(pValue);
        // Nine header bytes plus the value's bytes: an int record is 9 + 4 = 13 bytes, matching
        // IntRecordIsThirteenBytes.
        ASSERT_EQ(9u + c.nLength, vecRecord.size());
        EXPECT_EQ(1, vecRecord[0]);
        EXPECT_EQ(static_cast<unsigned char>(c.eType), vecRecord[1]);
        // Only the count's low two bytes are read, which is enough for lengths up to 8.
        EXPECT_EQ(c.nLength, vecRecord[5] | (vecRecord[6] << 8u));

        // A value a group load would make: no pool, eight zero bytes.
        CKoRobotDataValue* pLoaded = new CKoRobotDataValue();
        EXPECT_TRUE(KoTestArchive::Load(pLoaded, vecRecord));
        EXPECT_EQ(c.eType, pLoaded->GetDataValueType());
        EXPECT_TRUE(c.holds(pLoaded));
        EXPECT_EQ(strText, pLoaded->Convert2String());
        // Storing the loaded value gives back the same bytes, so loading loses nothing.
        EXPECT_EQ(vecRecord, KoTestArchive::StoreChecked(pLoaded));
        pLoaded->Release();
        pValue->Release();
    }
}

TEST_F(DataValue, IntRecordIsThirteenBytes)
{
    IKoRobotDataValue* pValue = nullptr;
    ASSERT_EQ(0, KoCreateRobotIntData(1, &pValue));
    EXPECT_EQ((Bytes{0x01, 0x04, 0, 0, 0, 0x04, 0, 0, 0, 0x01, 0, 0, 0}), KoTestArchive::StoreChecked(pValue));
    pValue->Release();
}

TEST_F(DataValue, LargeDoublesPrintWithoutOverflow)
{
    // In fixed notation DBL_MAX needs over 300 digits, yet its text must stay under 256 bytes and
    // parse back to within a relative 1e-5.
    const double values[] = {DBL_MAX, -DBL_MAX, 1e247, -1e300};
    for (double d : values)
    {
        IKoRobotDataValue* pValue = nullptr;
        ASSERT_EQ(0, KoCreateRobotDoubleData(d, &pValue));
        unsigned int nSize = 0;
        const char* szText = pValue->Convert2String(&nSize);
        ASSERT_NE(nullptr, szText);
        EXPECT_LT(nSize, 256u);
        EXPECT_EQ(std::strlen(szText) + 1, nSize);
        EXPECT_NEAR(1.0, std::strtod(szText, nullptr) / d, 1e-5) << szText;
        pValue->Release();
    }
}

TEST_F(DataValue, MalformedRecordsAreRefusedWithoutReadingPastThem)
{
    struct SCase
    {
        const char* szName;
        Bytes vecRecord;
        bool bResult;
    };
    const Bytes vecInt7 = {7, 0, 0, 0};
    const SCase cases[] = {
        {"version 0", _Record(0, eKoDataInt, 4, vecInt7), false},
        {"version 2", _Record(2, eKoDataInt, 4, vecInt7), false},
        {"empty", {}, false},
        {"cut in the type", {0x01, 0x04, 0x00}, false},
        {"cut in the count", {0x01, 0x04, 0, 0, 0, 0x04}, false},
        {"cut in the bytes", _Record(1, eKoDataInt, 4, {7, 0}), false},
        {"count far past the end", _Record(1, eKoDataBlock, 0x7FFFFFFF, {1, 2, 3}), false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        CKoRobotDataValue* pValue = new CKoRobotDataValue();
        EXPECT_EQ(c.bResult, KoTestArchive::Load(pValue, c.vecRecord));
        pValue->Release();
    }

    // A refused header leaves the value as it was.
    IKoRobotDataValue* pValue = nullptr;
    ASSERT_EQ(0, KoCreateRobotIntData(5, &pValue));
    // Neither a bad version nor a record cut short inside the count changes the held int 5.
    EXPECT_FALSE(KoTestArchive::Load(pValue, _Record(2, eKoDataUint, 4, vecInt7)));
    EXPECT_FALSE(KoTestArchive::Load(pValue, {0x01, 0x05, 0, 0, 0, 0x04}));
    EXPECT_EQ(5, pValue->IntData());
    pValue->Release();
}

TEST_F(DataValue, ShortOrUnterminatedContentIsNeverReadPast)
{
    // Records whose count does not fit their type: loaded, but the getters
    // refuse them instead of reading beyond the held bytes.
    struct SCase
    {
        uint32_t nType;
        Bytes vecBody;
    };
    // Each count is smaller than its type needs: an int with 2 bytes, a double with 3, or a string
    // "ab" without its NUL.
    const SCase cases[] = {
        {eKoDataInt, {1, 2}},     {eKoDataDouble, {1, 2, 3}}, {eKoDataULonglong, {1}},
        {eKoDataShort, {1}},      {eKoDataFloat, {1, 2, 3}},  {eKoDataString, {'a', 'b'}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.nType);
        CKoRobotDataValue* pValue = new CKoRobotDataValue();
        ASSERT_TRUE(
            KoTestArchive::Load(pValue, _Record(1, c.nType, static_cast<int32_t>(c.vecBody.size()), c.vecBody)));
        EXPECT_EQ(0, _SucceedingGetters(pValue));
        int nError = 0;
        int nLength = -5;
        // StringData refuses the value, returns null, sets the error and leaves nLength at -5.
        EXPECT_EQ(nullptr, pValue->StringData(nLength, &nError));
        EXPECT_EQ(-1, nError);
        EXPECT_EQ(-5, nLength);
        unsigned int nSize = 0;
        const char* szText = pValue->Convert2String(&nSize);
        // Convert2String still returns text whose size matches its length plus the NUL.
        EXPECT_EQ(std::strlen(szText) + 1, nSize);
        pValue->Release();
    }

    // A count of 0 or below gives a value of the stored type without bytes.
    CKoRobotDataValue* pValue = new CKoRobotDataValue();
    // The -3 count keeps the int type but no bytes, so IntData fails and the text is empty with
    // size 0.
    EXPECT_TRUE(KoTestArchive::Load(pValue, _Record(1, eKoDataInt, -3, {})));
    EXPECT_EQ(eKoDataInt, pValue->GetDataValueType());
    int nError = 0;
    EXPECT_EQ(0, pValue->IntData(&nError));
    EXPECT_EQ(-1, nError);
    unsigned int nSize = 9;
    EXPECT_STREQ("", pValue->Convert2String(&nSize));
    EXPECT_EQ(0u, nSize);
    pValue->Release();
}

TEST_F(DataValue, CopyAndCloneGiveIndependentValues)
{
    IKoRobotDataValue* pSource = nullptr;
    IKoRobotDataValue* pTarget = nullptr;
    ASSERT_EQ(0, KoCreateRobotStringData("abc", &pSource));
    ASSERT_EQ(0, KoCreateRobotIntData(9, &pTarget));
    EXPECT_STREQ("abc", pSource->Convert2String());

    // Copy also switches the target's type from int to string.
    pTarget->Copy(pSource);
    EXPECT_EQ(eKoDataString, pTarget->GetDataValueType());
    int nLength = 0;
    const char* szCopy = pTarget->StringData(nLength);
    ASSERT_NE(nullptr, szCopy);
    EXPECT_STREQ("abc", szCopy);
    int nSourceLength = 0;
    // The copy's text is at a different address from the source's, so Copy duplicates the bytes.
    EXPECT_NE(pSource->StringData(nSourceLength), szCopy);

    IKoRobotDataValue* pClone = pSource->Clone();
    ASSERT_NE(nullptr, pClone);
    // Clone returns a new object; copying from null or from itself leaves the source at "abc".
    EXPECT_NE(pSource, pClone);
    pSource->Copy(nullptr);
    pSource->Copy(pSource);
    EXPECT_STREQ("abc", pSource->Convert2String());
    EXPECT_STREQ("abc", pClone->Convert2String());

    pClone->Release();
    pTarget->Release();
    pSource->Release();
}

TEST_F(DataValue, PoolReusesReleasedValuesOldestFirstWithFreshContent)
{
    CKoRobotDataValuePool* pPool = KoQueryDataValuePool();
    ASSERT_NE(nullptr, pPool);

    IKoRobotDataValue* pFirst = nullptr;
    IKoRobotDataValue* pSecond = nullptr;
    ASSERT_EQ(0, pPool->QueryStringData("old text", &pFirst));
    ASSERT_EQ(0, pPool->QueryIntData(2, &pSecond));
    EXPECT_STREQ("old text", pFirst->Convert2String());
    IKoRobotDataValue* const pFirstSeen = pFirst;
    IKoRobotDataValue* const pSecondSeen = pSecond;
    // Released values go back to the pool in this order: the string first, then the int.
    pFirst->Release();
    pSecond->Release();

    IKoRobotDataValue* pReused = nullptr;
    ASSERT_EQ(0, pPool->QueryCharData('x', &pReused));
    // The oldest released value is reused first and takes on the new type and content, so no text
    // remains from before.
    EXPECT_EQ(pFirstSeen, pReused);
    EXPECT_EQ(eKoDataChar, pReused->GetDataValueType());
    EXPECT_STREQ("x", pReused->Convert2String());
    IKoRobotDataValue* pNext = nullptr;
    // A block query with null data and a count of 5 still succeeds but holds no bytes, so
    // BlockData gives null and a count of 0.
    ASSERT_EQ(0, pPool->QueryBlockData(nullptr, 5, &pNext));
    EXPECT_EQ(pSecondSeen, pNext);
    unsigned int nCount = 7;
    EXPECT_EQ(nullptr, pNext->BlockData(nCount));
    EXPECT_EQ(0u, nCount);
    pNext->Release();
    pReused->Release();

    IKoRobotDataValue* pEmpty = nullptr;
    // QueryData gives a value of no type whose text is empty with size 0.
    ASSERT_EQ(0, pPool->QueryData(&pEmpty));
    EXPECT_EQ(eKoDataNone, pEmpty->GetDataValueType());
    unsigned int nSize = 5;
    EXPECT_STREQ("", pEmpty->Convert2String(&nSize));
    EXPECT_EQ(0u, nSize);
    pEmpty->Release();
}

TEST_F(DataValue, WithoutThePoolFactoriesAndCloneFailButHeldValuesLive)
{
    IKoRobotDataValue* pHeld = nullptr;
    ASSERT_EQ(0, KoCreateRobotLonglongData(-4, &pHeld));
    KoRobotKernelInnerUtils::Destroy();
    EXPECT_EQ(nullptr, KoQueryDataValuePool());

    // The 0x1 sentinel shows that failing factories leave their output untouched.
    IKoRobotDataValue* pValue = reinterpret_cast<IKoRobotDataValue*>(0x1);
    EXPECT_EQ(-1, KoCreateRobotIntData(1, &pValue));
    EXPECT_EQ(-1, KoCreateRobotStringData("a", &pValue));
    EXPECT_EQ(-1, KoCreateRobotBlockData(nullptr, &pValue));
    EXPECT_EQ(reinterpret_cast<IKoRobotDataValue*>(0x1), pValue);
    // Clone also needs the pool, so it returns null.
    EXPECT_EQ(nullptr, pHeld->Clone());
    // The pool went while the value was held: it is cleared and detached,
    // and its holder's release frees it.
    EXPECT_EQ(eKoDataNone, pHeld->GetDataValueType());
    pHeld->Release();

    KoRobotKernelInnerUtils::Init();
    CKoRobotDataValuePool* pPool = KoQueryDataValuePool();
    ASSERT_NE(nullptr, pPool);
    // A second start-up keeps the pool (and the values it holds) alive.
    KoRobotKernelInnerUtils::Init();
    // The second Init returns the same pool object and the factories work again.
    EXPECT_EQ(pPool, KoQueryDataValuePool());
    EXPECT_EQ(0, KoCreateRobotIntData(1, &pValue));
    pValue->Release();
}

TEST_F(DataValue, ThreadsShareThePool)
{
    const int nThreads = 4;
    const int nRounds = 2000;
    std::atomic<int> nFailures(0);
    std::vector<std::thread> threads;
    // Four threads of 2000 rounds each create 8000 ints, each with its own expected value: thread
    // 3 in round 1999 expects 3 × 2000 + 1999 = 7999.
    for (int t = 0; t < nThreads; ++t)
    {
        threads.emplace_back([t, &nFailures] {
            for (int i = 0; i < nRounds; ++i)
            {
                IKoRobotDataValue* pValue = nullptr;
                const int nExpected = t * nRounds + i;
                if (KoCreateRobotIntData(nExpected, &pValue) != 0)
                {
                    // Failures are counted in an atomic and checked only after every thread has
                    // joined.
                    ++nFailures;
                    continue;
                }
                IKoRobotDataValue* pClone = pValue->Clone();
                if (pValue->IntData() != nExpected || pClone == nullptr || pClone->IntData() != nExpected)
                    ++nFailures;
                KoRefRelease(&pClone);
                pValue->Release();
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(0, nFailures.load());
}

TEST_F(DataValue, BlockFromAStreamTakesItsWholeContent)
{
    IKoRobotMemoryBlockPool* pBlockPool = nullptr;
    ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&pBlockPool));
    IKoRobotMemDataStream* pStream = nullptr;
    ASSERT_TRUE(KoCreateRobotMemDataStream(pBlockPool, &pStream));

    // More than one pooled block, so the content arrives in pieces.
    Bytes vecData((1u << 20) + 3);
    for (size_t i = 0; i < vecData.size(); ++i)
        vecData[i] = static_cast<unsigned char>(i * 7);
    // The content is written in two parts, the first 1000 bytes and then the rest.
    ASSERT_EQ(0, pStream->WriteData(vecData.data(), 1000));
    ASSERT_EQ(0, pStream->WriteData(vecData.data() + 1000, static_cast<unsigned int>(vecData.size() - 1000)));

    IKoRobotDataValue* pValue = nullptr;
    ASSERT_EQ(0, KoCreateRobotBlockData(pStream, &pValue));
    unsigned int nCount = 0;
    const unsigned char* pBytes = pValue->BlockData(nCount);
    // The block holds the stream's whole content, every byte in order.
    ASSERT_EQ(vecData.size(), nCount);
    EXPECT_EQ(0, std::memcmp(vecData.data(), pBytes, nCount));
    pValue->Release();

    // An empty stream and no stream both make a Block value without bytes.
    pStream->Clear();
    // An empty stream and a null stream give the same result: a Block value with no bytes and a
    // count of 0.
    for (IKoRobotMemDataStream* p : {pStream, static_cast<IKoRobotMemDataStream*>(nullptr)})
    {
        ASSERT_EQ(0, KoCreateRobotBlockData(p, &pValue));
        EXPECT_EQ(eKoDataBlock, pValue->GetDataValueType());
        nCount = 9;
        EXPECT_EQ(nullptr, pValue->BlockData(nCount));
        EXPECT_EQ(0u, nCount);
        pValue->Release();
    }
    pStream->Release();
    pBlockPool->Release();
}
