/*
 * Measures the kit's Base64 encode and decode and its Hex2String against baselines in one Google
 * Benchmark run. main first calls _SameOutputs and exits with 1 if any kit output differs from its
 * baseline. It then registers seven benchmarks for each input size and runs them. Each benchmark
 * builds its input before the timed loop, so only the codec call is timed, and reports its input
 * size times its iterations as bytes processed.
 */
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "KoRobotKernelPrint.h"
#include "KoRobotStringUtils.h"
#include "KoRobotTextCodec.h"

// Text codecs against a baseline in the same run, each pair registered side
// by side as <name>/<size>/kit and <name>/<size>/base:
// - Base64 encode and decode against OpenSSL's EVP_EncodeBlock and
//   EVP_DecodeBlock (goal: within 1.3x);
// - Hex2String against one formatted print per byte into a 16-byte buffer,
//   the obvious way to write it (goal: near memory speed).
// Every pair checks first that both sides give the same output.

namespace
{

std::vector<unsigned char> _Random(size_t nSize)
{
    // The fixed seed 7 makes every call with the same size return the same bytes, so kit and
    // baseline see identical input and runs repeat exactly.
    std::mt19937 rng(7);
    std::vector<unsigned char> vec(nSize);
    for (unsigned char& by : vec)
        by = static_cast<unsigned char>(rng());
    return vec;
}

void _EncodeKit(benchmark::State& state, size_t nSize)
{
    const std::vector<unsigned char> vecData = _Random(nSize);
    // Sized as nSize/3*4+8 so the last padded group and a terminator still fit: 64 bytes give
    // 84+8=92 chars of room for the 88 chars of text.
    std::vector<char> vecOut(nSize / 3 * 4 + 8);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(KoRobotTextCodec::Base64Encode(vecData.data(), static_cast<int>(nSize), vecOut.data()));
        benchmark::ClobberMemory();
    }
    // The rate counts raw input bytes, so the kit and baseline figures for the same size compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * nSize));
}

void _EncodeBase(benchmark::State& state, size_t nSize)
{
    const std::vector<unsigned char> vecData = _Random(nSize);
    std::vector<unsigned char> vecOut(nSize / 3 * 4 + 8);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(EVP_EncodeBlock(vecOut.data(), vecData.data(), static_cast<int>(nSize)));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * nSize));
}

std::string _Text(size_t nSize)
{
    const std::vector<unsigned char> vecData = _Random(nSize);
    // (nSize+2)/3*4 is the exact padded text length, for example 64 bytes give 22*4=88 chars; the
    // string supplies the terminator that Base64Decode relies on.
    std::string strText((nSize + 2) / 3 * 4, '\0');
    KoRobotTextCodec::Base64Encode(vecData.data(), static_cast<int>(nSize), &strText[0]);
    return strText;
}

void _DecodeKit(benchmark::State& state, size_t nSize)
{
    const std::string strText = _Text(nSize);
    // The eight spare bytes matter because a decoder may write whole 3-byte groups: 88 chars make
    // 22 groups, which is 66 bytes for 64 bytes of data.
    std::vector<unsigned char> vecOut(nSize + 8);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(KoRobotTextCodec::Base64Decode(strText.c_str(), vecOut.data()));
        benchmark::ClobberMemory();
    }
    // Decode also counts decoded bytes rather than text length, so encode and decode rates share
    // one scale.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * nSize));
}

void _DecodeBase(benchmark::State& state, size_t nSize)
{
    const std::string strText = _Text(nSize);
    std::vector<unsigned char> vecOut(nSize + 8);
    for (auto _ : state)
    {
        // OpenSSL takes the length; the kit measures its terminated text,
        // so the baseline pays for the same measuring.
        const int nLen = static_cast<int>(std::strlen(strText.c_str()));
        benchmark::DoNotOptimize(
            EVP_DecodeBlock(vecOut.data(), reinterpret_cast<const unsigned char*>(strText.c_str()), nLen));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * nSize));
}

std::string _HexByPrint(const unsigned char* pData, unsigned int nCount)
{
    std::string strText;
    char szPiece[16];
    for (unsigned int i = 0; i < nCount; ++i)
    {
        // Every byte but the last is followed by a space, so three bytes print as "ab cd ef", and
        // a count of zero yields an empty string.
        _kosprintf(szPiece, sizeof(szPiece), i + 1 < nCount ? "%02x " : "%02x", pData[i]);
        strText += szPiece;
    }
    return strText;
}

void _HexKit(benchmark::State& state, size_t nSize)
{
    const std::vector<unsigned char> vecData = _Random(nSize);
    for (auto _ : state)
        benchmark::DoNotOptimize(KoRobotStringUtils::Hex2String(vecData.data(), static_cast<unsigned int>(nSize)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * nSize));
}

void _HexBase(benchmark::State& state, size_t nSize)
{
    const std::vector<unsigned char> vecData = _Random(nSize);
    for (auto _ : state)
        benchmark::DoNotOptimize(_HexByPrint(vecData.data(), static_cast<unsigned int>(nSize)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * nSize));
}

// The memory-speed reference for Hex2String: a new text of its output's
// size copied from memory.
void _HexMemcpy(benchmark::State& state, size_t nSize)
{
    // The source has nSize*3 bytes so the copy below can take the whole hex output length.
    const std::vector<unsigned char> vecData = _Random(nSize * 3);
    for (auto _ : state)
    {
        // nSize*3-1 is Hex2String's output length, two digits and a space per byte minus the last
        // space; 64 bytes give 191 chars.
        std::string strOut(reinterpret_cast<const char*>(vecData.data()), nSize * 3 - 1);
        benchmark::DoNotOptimize(strOut.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * nSize));
}

bool _SameOutputs()
{
    // Sizes 0 to 3 cover empty input and each remainder mod 3; 100, 4096 and 65537 check longer
    // buffers with remainders 1, 1 and 2.
    for (size_t nSize : {0u, 1u, 2u, 3u, 100u, 4096u, 65537u})
    {
        const std::vector<unsigned char> vecData = _Random(nSize);
        std::vector<char> vecKit(nSize / 3 * 4 + 8, 0);
        std::vector<unsigned char> vecSsl(nSize / 3 * 4 + 8, 0);
        const int nKit = KoRobotTextCodec::Base64Encode(vecData.data(), static_cast<int>(nSize), vecKit.data());
        const int nSsl = EVP_EncodeBlock(vecSsl.data(), vecData.data(), static_cast<int>(nSize));
        // Only the nKit bytes each side reports are compared.
        if (nKit != nSsl || std::memcmp(vecKit.data(), vecSsl.data(), static_cast<size_t>(nKit)) != 0)
            return false;
        std::vector<unsigned char> vecBack(nSize + 8);
        // The zero-filled buffer leaves a terminator after the kit's text, because nSize/3*4+8
        // always exceeds the padded length; for example 100 bytes give 136 chars in 140.
        if (KoRobotTextCodec::Base64Decode(vecKit.data(), vecBack.data()) != static_cast<int>(nSize) ||
            std::memcmp(vecBack.data(), vecData.data(), nSize) != 0)
            return false;
        if (KoRobotStringUtils::Hex2String(vecData.data(), static_cast<unsigned int>(nSize)) !=
            _HexByPrint(vecData.data(), static_cast<unsigned int>(nSize)))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (!_SameOutputs())
    {
        std::fprintf(stderr, "kit and baseline outputs differ\n");
        return 1;
    }
    // The three sizes are 64 bytes, 4 KiB and 1 MiB (1u << 20 = 1048576).
    for (size_t nSize : {64u, 4096u, 1u << 20})
    {
        const std::string strSize = std::to_string(nSize);
        benchmark::RegisterBenchmark(("Base64Encode/" + strSize + "/kit").c_str(), _EncodeKit, nSize);
        benchmark::RegisterBenchmark(("Base64Encode/" + strSize + "/base").c_str(), _EncodeBase, nSize);
        benchmark::RegisterBenchmark(("Base64Decode/" + strSize + "/kit").c_str(), _DecodeKit, nSize);
        benchmark::RegisterBenchmark(("Base64Decode/" + strSize + "/base").c_str(), _DecodeBase, nSize);
        benchmark::RegisterBenchmark(("Hex2String/" + strSize + "/kit").c_str(), _HexKit, nSize);
        benchmark::RegisterBenchmark(("Hex2String/" + strSize + "/base").c_str(), _HexBase, nSize);
        benchmark::RegisterBenchmark(("Hex2String/" + strSize + "/memcpy").c_str(), _HexMemcpy, nSize);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
