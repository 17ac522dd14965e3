// What it costs to hand frames on aligned when the stream does not keep
// them so: a flood of joint-position reports, each after a frame of odd
// length, cut from memory in reads of the cutter's whole buffer (no socket),
// each report's records read through their typed pointer as a limb does.
// - CutReportsAfterOddFrames: a frame off the alignment moved back onto it
//   within the buffer (Kit) against copied into a pooled block of its own
//   (Base): which of the two ways costs less;
// - OddAgainstAlignedStream: the same odd stream with frames moved (Kit)
//   against a stream whose frames all lie aligned already (Base, frames of
//   the same count, one byte longer each): what the alignment costs at all.
// The figure is the time per round of 1000 reports; items_per_second gives
// reports per second.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "IKoRobotMemoryBlock.h"
#include "IKoRobotMovementLimbs.h"
#include "KoRobotMovementFrameCutter.h"
#include "KoRobotMovementInnerUtils.h"

// Switches the cutter between its two ways of aligning a frame.
class CKoRobotMovementFrameCutterProbe
{
public:
    static void SetAlignInStage(CKoRobotMovementFrameCutter& cutter, bool bInStage)
    {
        cutter.m_bAlignInStage = bInStage;
    }
};

namespace
{

const int c_nReports = 1000;
const unsigned int c_nRecords = 30;

void _Frame(std::vector<unsigned char>& by, uint16_t nSubCmd, const std::vector<unsigned char>& byData)
{
    const unsigned char byHead[12] = {'V', 'R', 'C', 'B', 4, 0, static_cast<unsigned char>(nSubCmd),
                                      static_cast<unsigned char>(nSubCmd >> 8), 3, 0, 0, 0};
    by.insert(by.end(), byHead, byHead + sizeof(byHead));
    by.insert(by.end(), 4, 0);
    const uint32_t nLength = static_cast<uint32_t>(byData.size());
    for (int i = 0; i < 4; ++i)
        by.push_back(static_cast<unsigned char>(nLength >> (8 * i)));
    by.insert(by.end(), byData.begin(), byData.end());
    by.insert(by.end(), {'V', 'R', 'C', 'E'});
}

// c_nReports joint-position reports, each after a frame of nLeadData data
// bytes (odd lengths put the report off the alignment).
std::vector<unsigned char> _Stream(unsigned int nLeadData)
{
    std::vector<unsigned char> byReport(4 + 8 * c_nRecords);
    for (unsigned int k = 0; k < c_nRecords; ++k)
    {
        const SKoRobotMovementPV sRecord = {static_cast<float>(k), static_cast<float>(k) * 0.5f};
        std::memcpy(byReport.data() + 4 + 8 * k, &sRecord, sizeof(sRecord));
    }
    std::vector<unsigned char> by;
    for (int i = 0; i < c_nReports; ++i)
    {
        _Frame(by, 99, std::vector<unsigned char>(nLeadData, 0xAB));
        _Frame(by, 3, byReport);
    }
    return by;
}

void _Cut(benchmark::State& state, unsigned int nLeadData, bool bInStage)
{
    IKoRobotMemoryBlockPool* pPool = nullptr;
    if (!KoCreateRobotMemoryBlockPool(&pPool))
    {
        state.SkipWithError("no block pool");
        return;
    }
    {
        CKoRobotMovementFrameCutter cutter(pPool);
        SKoProtocolInfo sInfo;
        KoRobotMovementInnerUtils::GetControllerProtocolInfo(sInfo);
        cutter.SetProtocol(sInfo);
        CKoRobotMovementFrameCutterProbe::SetAlignInStage(cutter, bInStage);

        const std::vector<unsigned char> byStream = _Stream(nLeadData);
        size_t nAt = 0;
        const CKoRobotMovementFrameCutter::FnKoReadSome fnRead = [&](unsigned char* p, unsigned int n) -> int {
            const size_t nTake = std::min<size_t>(n, byStream.size() - nAt);
            if (nTake == 0)
                return CKoRobotMovementFrameCutter::c_nReadIdle;
            std::memcpy(p, byStream.data() + nAt, nTake);
            nAt += nTake;
            return static_cast<int>(nTake);
        };
        float fSum = 0;
        int nMisaligned = 0;
        const CKoRobotMovementFrameCutter::FnKoFrame fnFrame = [&](IKoRobotMemoryBlock* pFrame) {
            unsigned int nSize = 0;
            unsigned char* p = pFrame->QueryMemory(nSize);
            if (nSize < 24 + 4 + 8 * c_nRecords || p[6] != 3)
                return;
            if (reinterpret_cast<uintptr_t>(p) % CKoRobotMovementFrameCutter::c_nFrameAlign != 0)
                ++nMisaligned;
            const SKoRobotMovementPV* pRecords = reinterpret_cast<const SKoRobotMovementPV*>(p + 24);
            for (unsigned int k = 0; k < c_nRecords; ++k)
                fSum += pRecords[k].fPosition + pRecords[k].fVelocity;
        };
        for (auto _ : state)
        {
            nAt = 0;
            while (nAt < byStream.size())
                cutter.Feed(fnRead, fnFrame);
        }
        benchmark::DoNotOptimize(fSum);
        if (nMisaligned != 0)
            state.SkipWithError("a report came off the alignment");
        state.SetItemsProcessed(state.iterations() * c_nReports);
    }
    KoRefRelease(&pPool);
}

void CutOddMoved(benchmark::State& state)
{
    _Cut(state, 3, true);
}

void CutOddCopied(benchmark::State& state)
{
    _Cut(state, 3, false);
}

void CutAligned(benchmark::State& state)
{
    _Cut(state, 4, true);
}

} // namespace

BENCHMARK(CutOddCopied)->Name("Base/CutReportsAfterOddFrames");
BENCHMARK(CutOddMoved)->Name("Kit/CutReportsAfterOddFrames");
BENCHMARK(CutAligned)->Name("Base/OddAgainstAlignedStream");
BENCHMARK(CutOddMoved)->Name("Kit/OddAgainstAlignedStream");

BENCHMARK_MAIN();
