/*
 * Times how the library creates and releases single values and saves and loads a value group, next
 * to plain code doing the same work. The replaced global operator new feeds one shared atomic
 * counter. Each benchmark reads that counter before its loop and hands the total to _CountAllocs
 * afterwards. The group benchmark fills its source group once. Every iteration then writes the
 * group to a memory file, copies the bytes out and parses them back into a fresh group.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "IKoRobotArchive.h"
#include "IKoRobotDataValueGroup.h"
#include "IKoRobotFile.h"
#include "KoRobotDataValue.h"
#include "KoRobotDataValuePool.h"
#include "KoRobotKernelInnerUtils.h"

// Values from the library's pool against plain new/delete of the same
// object with the same content, registered side by side as <name>/kit and
// <name>/base; "allocs/op" counts every operator new of one operation.
// Group save and load of 1000 entries through the archive on a memory file,
// against the same record written and parsed by hand into a plain map.

namespace
{
// Incremented by both operator new overloads below. Relaxed order is enough because only the
// running total is read. Allocations on any thread count, including the framework's own
// allocations inside a timed loop.
std::atomic<long long> g_nAllocs(0);
}

// GCC pairs the replaced operator new with free() and warns of a mismatch;
// both sides of the pair below are ours and use malloc/free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// A zero-byte request is raised to 1 so malloc still returns a usable, distinct pointer. If malloc
// fails, this throws bad_alloc instead of returning null.
void* operator new(std::size_t nSize)
{
    g_nAllocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(nSize == 0 ? 1 : nSize))
        return p;
    throw std::bad_alloc();
}

// The nothrow form counts the same way but returns null from malloc on failure.
void* operator new(std::size_t nSize, const std::nothrow_t&) noexcept
{
    g_nAllocs.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(nSize == 0 ? 1 : nSize);
}

// Each delete overload goes to free, which matches the malloc in both counted operator new forms.
void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

namespace
{

// kAvgIterations divides the total by the iteration count, so 3000 allocations over 1000
// iterations reports 3 allocs/op.
void _CountAllocs(benchmark::State& state, long long nBefore)
{
    state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_nAllocs.load() - nBefore),
                                                     benchmark::Counter::kAvgIterations);
}

void BM_IntValueKit(benchmark::State& state)
{
    // Init runs before nBefore is read, so any allocations it makes are left out of the count.
    KoRobotKernelInnerUtils::Init();
    int n = 0;
    const long long nBefore = g_nAllocs.load();
    for (auto _ : state)
    {
        IKoRobotDataValue* pValue = nullptr;
        // A nonzero return means failure, and break ends the timed loop. The pre-increment gives
        // every value a new number.
        if (KoCreateRobotIntData(++n, &pValue) != 0)
        {
            state.SkipWithError("no value");
            break;
        }
        benchmark::DoNotOptimize(pValue->IntData());
        pValue->Release();
    }
    _CountAllocs(state, nBefore);
}

void BM_IntValueBase(benchmark::State& state)
{
    int n = 0;
    const long long nBefore = g_nAllocs.load();
    for (auto _ : state)
    {
        // The base side builds the object directly and fills it through ResetData with a pointer
        // and a byte size.
        CKoRobotDataValue* pValue = new CKoRobotDataValue();
        ++n;
        pValue->ResetData(eKoDataInt, &n, sizeof(n));
        benchmark::DoNotOptimize(pValue->IntData());
        pValue->Release();
    }
    _CountAllocs(state, nBefore);
}

void BM_StringValueKit(benchmark::State& state)
{
    KoRobotKernelInnerUtils::Init();
    const long long nBefore = g_nAllocs.load();
    for (auto _ : state)
    {
        IKoRobotDataValue* pValue = nullptr;
        if (KoCreateRobotStringData("joint position of the left arm", &pValue) != 0)
        {
            state.SkipWithError("no value");
            break;
        }
        benchmark::DoNotOptimize(pValue->Convert2String());
        pValue->Release();
    }
    _CountAllocs(state, nBefore);
}

void BM_StringValueBase(benchmark::State& state)
{
    const char szText[] = "joint position of the left arm";
    const long long nBefore = g_nAllocs.load();
    for (auto _ : state)
    {
        CKoRobotDataValue* pValue = new CKoRobotDataValue();
        // sizeof includes the terminating null, so 31 bytes are passed for the 30-character text.
        pValue->ResetData(eKoDataString, szText, sizeof(szText));
        benchmark::DoNotOptimize(pValue->Convert2String());
        pValue->Release();
    }
    _CountAllocs(state, nBefore);
}

const int KO_GROUP_ENTRIES = 1000;

void _FillGroup(IKoRobotDataValueGroup* pGroup)
{
    for (int i = 0; i < KO_GROUP_ENTRIES; ++i)
    {
        const std::string strName = "entry" + std::to_string(i);
        // Entries cycle through int, double, text and raw bytes. For example, i = 7 stores the six
        // bytes of "entry7" with no terminator.
        switch (i % 4)
        {
        case 0:
            pGroup->SetValue(strName.c_str(), i);
            break;
        case 1:
            pGroup->SetValue(strName.c_str(), i * 0.5);
            break;
        case 2:
            pGroup->SetValue(strName.c_str(), "a text of moderate length");
            break;
        default:
            pGroup->SetValue(strName.c_str(), strName.data(), static_cast<unsigned int>(strName.size()));
            break;
        }
    }
}

void BM_GroupSaveLoadKit(benchmark::State& state)
{
    KoRobotKernelInnerUtils::Init();
    IKoRobotDataValueGroup* pGroup = nullptr;
    IKoRobotArchive* pArchive = nullptr;
    // These creators report success as true, unlike KoCreateRobotIntData, which returns 0.
    // Short-circuiting means the archive is only created once the group exists.
    if (!KoCreateRobotValueDataGroup(&pGroup) || !KoCreateRobotArchive(&pArchive))
    {
        state.SkipWithError("no group or archive");
        return;
    }
    _FillGroup(pGroup);
    std::vector<unsigned char> vecRecord;
    long long nBytes = 0;
    for (auto _ : state)
    {
        IKoRobotMemFile* pFile = nullptr;
        KoCreateRobotMemFile(&pFile);
        pFile->OpenWriteFile(1 << 16);
        pArchive->Attach(pFile, true);
        pGroup->Serialize(pArchive);
        pArchive->Detach();
        long long nLength = 0;
        // The first call with a null buffer yields the length; the vector is resized to it before
        // the second call copies the data.
        pFile->GetMemData(nullptr, nLength);
        vecRecord.resize(static_cast<size_t>(nLength));
        pFile->GetMemData(reinterpret_cast<char*>(vecRecord.data()), nLength);
        pFile->Release();

        IKoRobotMemFile* pIn = nullptr;
        KoCreateRobotMemFile(&pIn);
        // The memory file reads straight from vecRecord, so the vector must stay untouched until
        // pIn is released.
        pIn->OpenMemFile(vecRecord.data(), nLength, false);
        pArchive->Attach(pIn, false);
        IKoRobotDataValueGroup* pLoaded = nullptr;
        KoCreateRobotValueDataGroup(&pLoaded);
        // The same Serialize call writes or reads depending on how the archive was attached: true
        // for the save pass, false here for the load.
        if (!pLoaded->Serialize(pArchive))
            state.SkipWithError("load failed");
        pArchive->Detach();
        pLoaded->Release();
        pIn->Release();
        // Doubled because the record is both written and read once per iteration.
        nBytes += 2 * nLength;
    }
    state.SetBytesProcessed(nBytes);
    pArchive->Release();
    pGroup->Release();
}

// The same record by hand: names and values as byte strings in a map.
void BM_GroupSaveLoadBase(benchmark::State& state)
{
    std::unordered_map<std::string, std::vector<unsigned char>> mapSource;
    for (int i = 0; i < KO_GROUP_ENTRIES; ++i)
    {
        // A value record: version, type, count, then the bytes.
        const uint32_t nValueLen = i % 4 == 2 ? 26 : 8;
        // Byte layout: two filler bytes of 1 at offsets 0 and 4 plus the bytes between them, the
        // length at offsets 5 to 8, then the payload. For example, i = 2 gives 9 + 26 = 35 bytes.
        std::vector<unsigned char> vecValue(9 + nValueLen, 1);
        std::memcpy(&vecValue[5], &nValueLen, 4);
        mapSource["entry" + std::to_string(i)] = vecValue;
    }
    std::vector<unsigned char> vecRecord;
    long long nBytes = 0;
    for (auto _ : state)
    {
        vecRecord.clear();
        auto put = [&](const void* p, size_t n) {
            const unsigned char* pb = static_cast<const unsigned char*>(p);
            vecRecord.insert(vecRecord.end(), pb, pb + n);
        };
        const unsigned char byVersion = 1;
        // The header is one version byte plus a four-byte count, which is why parsing starts at
        // offset 5.
        const uint32_t nCount = static_cast<uint32_t>(mapSource.size());
        put(&byVersion, 1);
        put(&nCount, 4);
        for (const auto& entry : mapSource)
        {
            // The length includes the null terminator, so "entry12" is written as 8 bytes and read
            // back as 7 characters.
            const uint32_t nLen = static_cast<uint32_t>(entry.first.size() + 1);
            put(&nLen, 4);
            put(entry.first.c_str(), nLen);
            put(entry.second.data(), entry.second.size());
        }

        std::unordered_map<std::string, std::vector<unsigned char>> mapLoaded;
        size_t nPos = 5;
        for (uint32_t i = 0; i < nCount; ++i)
        {
            uint32_t nLen = 0;
            std::memcpy(&nLen, &vecRecord[nPos], 4);
            std::string strName(reinterpret_cast<const char*>(&vecRecord[nPos + 4]), nLen - 1);
            nPos += 4 + nLen;
            uint32_t nValueLen = 0;
            // The value's own length field sits 5 bytes into its record. It sets how many bytes, 9
            // plus payload, are copied and skipped.
            std::memcpy(&nValueLen, &vecRecord[nPos + 5], 4);
            mapLoaded.emplace(std::move(strName),
                              std::vector<unsigned char>(&vecRecord[nPos], &vecRecord[nPos] + 9 + nValueLen));
            nPos += 9 + nValueLen;
        }
        // Keeps the parsed map observable, so the loop body is not discarded.
        benchmark::DoNotOptimize(mapLoaded.size());
        nBytes += 2 * static_cast<long long>(vecRecord.size());
    }
    state.SetBytesProcessed(nBytes);
}

} // namespace

// Explicit names put each kit and base pair side by side in the report.
BENCHMARK(BM_GroupSaveLoadKit)->Name("GroupSaveLoad/1000/kit");
BENCHMARK(BM_GroupSaveLoadBase)->Name("GroupSaveLoad/1000/base");
BENCHMARK(BM_IntValueKit)->Name("IntValue/kit");
BENCHMARK(BM_IntValueBase)->Name("IntValue/base");
BENCHMARK(BM_StringValueKit)->Name("StringValue/kit");
BENCHMARK(BM_StringValueBase)->Name("StringValue/base");

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
