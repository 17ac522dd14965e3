#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "IKoRobotDataValueGroup.h"
#include "IKoRobotMemDataStream.h"
#include "KoRobotDataValue.h"
#include "KoRobotKernelInnerUtils.h"

// A host can ask for a value larger than the process can hold. This
// executable replaces the allocator so that, while armed, every request
// from a chosen size up fails as it would under memory pressure; new and
// delete then go through malloc and free alike.
namespace
{
// 0: nothing is refused.
std::atomic<std::size_t> g_nRefuseFrom{0};
const std::size_t KO_GIB = std::size_t(1) << 30;
const std::size_t KO_MIB = std::size_t(1) << 20;
}  // namespace

void* operator new(std::size_t nSize)
{
    const std::size_t nRefuseFrom = g_nRefuseFrom.load();
    if (nRefuseFrom != 0 && nSize >= nRefuseFrom)
        throw std::bad_alloc();
    void* p = std::malloc(nSize == 0 ? 1 : nSize);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* operator new[](std::size_t nSize)
{
    return ::operator new(nSize);
}

void* operator new(std::size_t nSize, const std::nothrow_t&) noexcept
{
    try
    {
        return ::operator new(nSize);
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

void* operator new[](std::size_t nSize, const std::nothrow_t& tag) noexcept
{
    return ::operator new(nSize, tag);
}

// Every form of new above is malloc, so every form of delete is free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop

namespace
{

// Claims far more bytes than it has; a reader must never get as far as
// asking for them.
class CKoHugeStream : public IKoRobotMemDataStream
{
public:
    int WriteData(const unsigned char*, unsigned int) override { return -1; }
    int BeginReadData() override { return 0; }
    const unsigned char* ReadData(unsigned int& nLength) override
    {
        nLength = 0;
        return nullptr;
    }
    void EndReadData() override {}
    unsigned int GetTotleLength() override { return 0xF0000000u; }
    void Clear() override {}
};

class DataValueAlloc : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override { KoRobotKernelInnerUtils::Init(); }
    void TearDown() override
    {
        g_nRefuseFrom = 0;
        KoRobotKernelInnerUtils::Destroy();
    }
};

// A value whose bytes cannot be held is refused with -1 and nothing handed
// out, whether the pool makes a new value or reuses an idle one; the pool
// works on afterwards.
TEST_P(DataValueAlloc, ValueTooLargeToHoldIsRefusedNotThrown)
{
    if (GetParam())
    {
        // One idle value, so the failing query reuses it.
        IKoRobotDataValue* pIdle = nullptr;
        ASSERT_EQ(0, KoCreateRobotIntData(1, &pIdle));
        KoRefRelease(&pIdle);
    }
    const unsigned char bySmall[4] = {1, 2, 3, 4};
    CKoHugeStream* pStream = new CKoHugeStream();
    IKoRobotDataValueGroup* pGroup = nullptr;
    ASSERT_TRUE(KoCreateRobotValueDataGroup(&pGroup));
    ASSERT_EQ(0, pGroup->SetValue("kept", 7));

    g_nRefuseFrom = KO_GIB;
    IKoRobotDataValue* pSentinel = reinterpret_cast<IKoRobotDataValue*>(static_cast<uintptr_t>(0x1));
    IKoRobotDataValue* pValue = pSentinel;
    EXPECT_EQ(-1, KoCreateRobotBlockData(bySmall, 0xF0000000u, &pValue));
    EXPECT_EQ(pSentinel, pValue);
    EXPECT_EQ(-1, KoCreateRobotBlockData(pStream, &pValue));
    EXPECT_EQ(pSentinel, pValue);
    EXPECT_EQ(-1, pGroup->SetValue("kept", bySmall, 0xF0000000u));
    g_nRefuseFrom = 0;

    int nError = -1;
    EXPECT_EQ(7, pGroup->IntData("kept", &nError));
    EXPECT_EQ(0, nError);
    pValue = nullptr;
    ASSERT_EQ(0, KoCreateRobotBlockData(bySmall, 4, &pValue));
    unsigned int nCount = 0;
    EXPECT_EQ(0, std::memcmp(bySmall, pValue->BlockData(nCount), 4));
    EXPECT_EQ(4u, nCount);
    KoRefRelease(&pValue);
    KoRefRelease(&pGroup);
    pStream->Release();
}

// A copy, a clone or a text form that cannot be allocated fails as such and
// leaves the source and the target as they were.
TEST_P(DataValueAlloc, CopiesAndTextsTooLargeToHoldFailWithoutHarm)
{
    std::vector<unsigned char> vecBytes(2 * KO_MIB);
    for (size_t i = 0; i < vecBytes.size(); ++i)
        vecBytes[i] = static_cast<unsigned char>(i * 7);
    IKoRobotDataValue* pBlock = nullptr;
    ASSERT_EQ(0, KoCreateRobotBlockData(vecBytes.data(), static_cast<unsigned int>(vecBytes.size()), &pBlock));
    IKoRobotDataValue* pTarget = nullptr;
    ASSERT_EQ(0, KoCreateRobotIntData(5, &pTarget));
    IKoRobotDataValueGroup* pGroup = nullptr;
    ASSERT_TRUE(KoCreateRobotValueDataGroup(&pGroup));
    ASSERT_EQ(0, pGroup->SetValue("block", pBlock));
    ASSERT_EQ(0, pGroup->SetValue("int", 9));
    if (GetParam())
    {
        // An idle value, so that the clones reuse one.
        IKoRobotDataValue* pIdle = nullptr;
        ASSERT_EQ(0, KoCreateRobotIntData(1, &pIdle));
        KoRefRelease(&pIdle);
    }

    g_nRefuseFrom = KO_MIB;
    EXPECT_EQ(nullptr, pBlock->Clone());
    pTarget->Copy(pBlock);
    unsigned int nSize = 99;
    const char* szText = pBlock->Convert2String(&nSize);
    ASSERT_NE(nullptr, szText);
    EXPECT_STREQ("", szText);
    EXPECT_EQ(0u, nSize);
    IKoRobotDataValueGroup* pClone = pGroup->Clone();
    g_nRefuseFrom = 0;

    int nError = -1;
    EXPECT_EQ(5, pTarget->IntData(&nError));
    EXPECT_EQ(0, nError);
    ASSERT_NE(nullptr, pClone);
    EXPECT_FALSE(pClone->HasValue("block")) << "a value that cannot be cloned is left out";
    EXPECT_EQ(9, pClone->IntData("int"));
    KoRefRelease(&pClone);

    // Once memory is there again, everything works on the same value.
    pBlock->Convert2String(&nSize);
    EXPECT_EQ(2 * vecBytes.size() + 1, nSize);
    IKoRobotDataValue* pCopy = pBlock->Clone();
    ASSERT_NE(nullptr, pCopy);
    unsigned int nCount = 0;
    const unsigned char* pBytes = pCopy->BlockData(nCount);
    ASSERT_EQ(vecBytes.size(), nCount);
    EXPECT_EQ(0, std::memcmp(vecBytes.data(), pBytes, nCount));
    KoRefRelease(&pCopy);
    KoRefRelease(&pGroup);
    KoRefRelease(&pTarget);
    KoRefRelease(&pBlock);
}

INSTANTIATE_TEST_SUITE_P(NewAndReused, DataValueAlloc, ::testing::Values(false, true));

class DataValueGroupAlloc : public ::testing::Test
{
protected:
    void SetUp() override { KoRobotKernelInnerUtils::Init(); }
    void TearDown() override
    {
        g_nRefuseFrom = 0;
        KoRobotKernelInnerUtils::Destroy();
    }
};

// A name that cannot be entered leaves the group as it was, answers -1 and
// gives the value back.
TEST_F(DataValueGroupAlloc, NameThatCannotBeEnteredLeavesTheGroupAsItWas)
{
    IKoRobotDataValueGroup* pGroup = nullptr;
    ASSERT_TRUE(KoCreateRobotValueDataGroup(&pGroup));
    ASSERT_EQ(0, pGroup->SetValue("a", 1));
    IKoRobotDataValue* pValue = nullptr;
    ASSERT_EQ(0, KoCreateRobotIntData(3, &pValue));
    // An idle value, so that the typed setter needs no new value object.
    IKoRobotDataValue* pIdle = nullptr;
    ASSERT_EQ(0, KoCreateRobotIntData(1, &pIdle));
    KoRefRelease(&pIdle);

    // Short names and 4-byte values need nothing this large; a map entry does.
    g_nRefuseFrom = 40;
    const int nTyped = pGroup->SetValue("b", 2);
    const int nObject = pGroup->SetValue("c", pValue);
    g_nRefuseFrom = 0;
    EXPECT_EQ(-1, nTyped);
    EXPECT_EQ(-1, nObject);

    std::vector<std::pair<std::string, EKoRobotDataValueType>> vecNames;
    EXPECT_EQ(1u, pGroup->GetAllDataName(vecNames));
    EXPECT_EQ(1, pGroup->IntData("a"));
    // The refused value is held by its caller and its pool only.
    pValue->AddRef();
    EXPECT_EQ(2u, pValue->Release());
    // The typed setter's value went back to the pool: the next query reuses
    // it instead of making one.
    g_nRefuseFrom = 40;
    IKoRobotDataValue* pReused = nullptr;
    EXPECT_EQ(0, KoCreateRobotIntData(4, &pReused));
    g_nRefuseFrom = 0;
    KoRefRelease(&pReused);
    KoRefRelease(&pValue);
    KoRefRelease(&pGroup);
}

}  // namespace
