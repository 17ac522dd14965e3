// Replays the JPEG decoder's fuzz target on Windows, where libFuzzer does not
// run: every seed file under each output type, every tenth prefix of it and
// a fixed set of bit flips. A crash ends the program and a hang runs into
// the test's time-out; otherwise it prints how many inputs it fed.
//
//   WindowsKoWinJpegFuzzReplay <seed folder>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <windows.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pInput, size_t nSize);

namespace
{

typedef std::vector<uint8_t> TBytes;

// The flips come from a fixed generator, so that a failing run repeats.
uint32_t NextRandom(uint32_t& nState)
{
    nState = nState * 1664525u + 1013904223u;
    return nState >> 8;
}

std::vector<TBytes> ReadSeeds(const std::string& strFolder)
{
    std::vector<TBytes> seeds;
    WIN32_FIND_DATAA sFind;
    HANDLE hFind = FindFirstFileA((strFolder + "\\*").c_str(), &sFind);
    if (hFind == INVALID_HANDLE_VALUE)
        return seeds;
    do
    {
        if (sFind.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        std::ifstream in(strFolder + "\\" + sFind.cFileName, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } while (FindNextFileA(hFind, &sFind));
    FindClose(hFind);
    return seeds;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    const std::vector<TBytes> seeds = ReadSeeds(argv[1]);
    if (seeds.empty())
    {
        std::fprintf(stderr, "no seed files in %s\n", argv[1]);
        return 1;
    }
    size_t nInputs = 0;
    uint32_t nState = 12345;
    for (const TBytes& seed : seeds)
    {
        // A seed is the target's own input: a type byte, then a JPEG file.
        // Each is fed under every output type.
        if (seed.size() < 2)
            continue;
        for (uint8_t byType = 0; byType < 4; ++byType)
        {
            TBytes input = seed;
            input[0] = byType;
            LLVMFuzzerTestOneInput(input.data(), input.size());
            ++nInputs;
            for (size_t nCut = 1; nCut < input.size(); nCut += (input.size() + 9) / 10)
            {
                LLVMFuzzerTestOneInput(input.data(), nCut);
                ++nInputs;
            }
            for (int i = 0; i < 40; ++i)
            {
                TBytes flipped = input;
                const int nFlips = 1 + static_cast<int>(NextRandom(nState) % 4);
                for (int k = 0; k < nFlips; ++k)
                {
                    const size_t nAt = 1 + NextRandom(nState) % (flipped.size() - 1);
                    flipped[nAt] ^= static_cast<uint8_t>(1u << (NextRandom(nState) % 8));
                }
                LLVMFuzzerTestOneInput(flipped.data(), flipped.size());
                ++nInputs;
            }
        }
    }
    std::printf("%zu inputs from %zu seed files decoded without a crash\n", nInputs, seeds.size());
    return 0;
}
