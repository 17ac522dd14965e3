// Image codecs and surfaces against their baselines, in pairs that sit side
// by side: <case>/kit is the kit's call, <case>/base the baseline with the
// same work and settings.
//   JpegEncode, JpegDecode: the kit's JPEG codec against direct libjpeg-turbo
//     calls (quality 95 with baseline tables, no chroma subsampling,
//     blue-green-red rows rounded to 4 bytes).
//   BmpEncode, BmpDecode: the kit's BMP codec against one memcpy of the bytes
//     the codec writes or reads.
//   Surface: a surface query and release against a query and release of a
//     block of the same size from the block pool underneath.

#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "IKoRobotMemoryBlock.h"
#include "IKoRobotSurface.h"
#include "KoBmpCodec.h"
#include "KoJpegCodec.h"
#include "KoRobotImageRows.h"

namespace
{

// Holds pixel rows, encoded files and decode targets; each one is sized before its timed loop, so
// no TBytes is allocated inside a loop.
typedef std::vector<unsigned char> TBytes;

// One test resolution. szName becomes the size part of each benchmark name, e.g. VGA in
// JpegEncode/VGA/smooth/kit.
struct SImageSize
{
    const char* szName;
    uint32_t nWidth;
    uint32_t nHeight;
};

// Width times 3 is already a multiple of 4 for all three sizes (640 gives 1920), so their rows
// carry no padding bytes.
const SImageSize g_sizes[] = {{"VGA", 640, 480}, {"1080p", 1920, 1080}, {"4K", 3840, 2160}};

// Bytes per blue-green-red row, rounded to 4 as the header describes. The uint64_t product keeps
// width times 3 from wrapping before rounding; width 641 would give 1923, rounded to 1924.
uint32_t Stride(uint32_t nWidth)
{
    return static_cast<uint32_t>(KoRoundUp4(uint64_t(nWidth) * 3));
}

// Smooth: gradients and slow waves, like a camera frame. Noisy: every byte
// random, the worst case for the entropy coder.
TBytes MakeImage(const SImageSize& sSize, bool bNoisy)
{
    const uint32_t nStride = Stride(sSize.nWidth);
    // Padding bytes past width times 3 stay zero, since the loop writes only real pixel bytes.
    TBytes vec(size_t(nStride) * sSize.nHeight, 0);
    // Fixed seed, so every run gets the same noisy bytes, and the kit and base sides of a case
    // compress identical input.
    uint32_t nSeed = 12345;
    for (uint32_t y = 0; y < sSize.nHeight; ++y)
    {
        unsigned char* pRow = &vec[size_t(y) * nStride];
        for (uint32_t x = 0; x < sSize.nWidth * 3; ++x)
        {
            if (bNoisy)
            {
                // Linear congruential step that wraps modulo 2^32 through unsigned arithmetic.
                // Only the top 8 bits are kept, because the low bits of such a generator repeat
                // with short periods.
                nSeed = nSeed * 1664525u + 1013904223u;
                pRow[x] = static_cast<unsigned char>(nSeed >> 24);
            }
            else
            {
                // x / 3 is the pixel column and x % 3 the channel, which shifts the wave's phase
                // per channel. The value stays between 8 and 248, so the cast never wraps.
                const double d = 128 + 60 * std::sin((x / 3) * 0.01 + (x % 3)) + 60 * std::cos(y * 0.013);
                pRow[x] = static_cast<unsigned char>(d);
            }
        }
    }
    return vec;
}

// Describes vec to the kit's codecs without copying it: pBuffer points into vec, so vec must stay
// alive and unresized while the record is in use. At 4K the buffer is 11520 * 2160 = 24,883,200
// bytes, which fits the 32-bit size.
SKoNLImageData Record(TBytes& vec, const SImageSize& sSize)
{
    SKoNLImageData s{};
    s.pBuffer = vec.data();
    s.nBufferSize = static_cast<uint32_t>(vec.size());
    s.nWidth = sSize.nWidth;
    s.nHeight = sSize.nHeight;
    s.eImageType = KO_NL_IMAGE_BGR;
    s.byBitCount = 8;
    s.byChannel = 3;
    return s;
}

// pub must stay the first member, because libjpeg hands back only the jpeg_error_mgr pointer and
// BaseErrorExit casts it to the whole struct to reach jmp.
struct SBaseError
{
    jpeg_error_mgr pub;
    jmp_buf jmp;
};

// Replaces libjpeg's default error exit, which ends the process, with a jump back to the setjmp in
// BaseEncode or BaseDecode.
void BaseErrorExit(j_common_ptr pInfo)
{
    longjmp(reinterpret_cast<SBaseError*>(pInfo->err)->jmp, 1);
}

// Direct libjpeg-turbo with the kit's settings, into the library's own
// memory destination.
bool BaseEncode(const TBytes& vec, const SImageSize& sSize, unsigned long& nOutSize)
{
    jpeg_compress_struct sInfo;
    SBaseError sError;
    unsigned char* pOut = nullptr;
    nOutSize = 0;
    sInfo.err = jpeg_std_error(&sError.pub);
    sError.pub.error_exit = BaseErrorExit;
    // A libjpeg error resumes here. The compressor is destroyed and a partly grown output buffer
    // is freed; the false return makes the caller skip the benchmark.
    if (setjmp(sError.jmp))
    {
        jpeg_destroy_compress(&sInfo);
        std::free(pOut);
        return false;
    }
    jpeg_create_compress(&sInfo);
    // libjpeg allocates and grows pOut itself, and sets nOutSize to the encoded length when
    // compression finishes.
    jpeg_mem_dest(&sInfo, &pOut, &nOutSize);
    sInfo.image_width = sSize.nWidth;
    sInfo.image_height = sSize.nHeight;
    sInfo.input_components = 3;
    sInfo.in_color_space = JCS_EXT_BGR;
    // Must come after in_color_space is set, since libjpeg picks the JPEG colour space from it.
    // The quality and sampling lines below then override the defaults.
    jpeg_set_defaults(&sInfo);
    jpeg_set_quality(&sInfo, 95, TRUE);
    // libjpeg's default gives luminance 2x2 sampling against 1x1 chroma; setting luminance to 1x1
    // leaves no chroma subsampling.
    sInfo.comp_info[0].h_samp_factor = 1;
    sInfo.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&sInfo, TRUE);
    const uint32_t nStride = Stride(sSize.nWidth);
    while (sInfo.next_scanline < sInfo.image_height)
    {
        // One row per call, stepping by the padded stride. The const_cast is needed because
        // JSAMPROW is non-const, although compression only reads the row.
        JSAMPROW pRow = const_cast<unsigned char*>(vec.data()) + size_t(sInfo.next_scanline) * nStride;
        jpeg_write_scanlines(&sInfo, &pRow, 1);
    }
    jpeg_finish_compress(&sInfo);
    jpeg_destroy_compress(&sInfo);
    std::free(pOut);
    return true;
}

// out must hold output_height rows of nStride bytes; both callers size it to the source image.
bool BaseDecode(const TBytes& jpeg, TBytes& out, uint32_t nStride)
{
    jpeg_decompress_struct sInfo;
    SBaseError sError;
    sInfo.err = jpeg_std_error(&sError.pub);
    sError.pub.error_exit = BaseErrorExit;
    if (setjmp(sError.jmp))
    {
        jpeg_destroy_decompress(&sInfo);
        return false;
    }
    jpeg_create_decompress(&sInfo);
    jpeg_mem_src(&sInfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&sInfo, TRUE);
    // The output colour space can only be set here, after jpeg_read_header and before
    // jpeg_start_decompress.
    sInfo.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&sInfo);
    while (sInfo.output_scanline < sInfo.output_height)
    {
        JSAMPROW pRow = out.data() + size_t(sInfo.output_scanline) * nStride;
        jpeg_read_scanlines(&sInfo, &pRow, 1);
    }
    jpeg_finish_decompress(&sInfo);
    jpeg_destroy_decompress(&sInfo);
    return true;
}

// Encodes once with the kit and copies the bytes out. Both decode benchmarks therefore read the
// same file, and the copy outlives the encoder.
TBytes KitJpeg(TBytes& vec, const SImageSize& sSize)
{
    CKoJpegEncoder encoder;
    encoder.Encode(Record(vec, sSize));
    unsigned int nLength = 0;
    const unsigned char* p = encoder.GetEncodeData(nLength);
    return TBytes(p, p + nLength);
}

void JpegEncodeKit(benchmark::State& state, SImageSize sSize, bool bNoisy)
{
    TBytes vec = MakeImage(sSize, bNoisy);
    CKoJpegEncoder encoder;
    for (auto _ : state)
    {
        if (!encoder.Encode(Record(vec, sSize)))
            state.SkipWithError("encode failed");
        unsigned int nLength = 0;
        benchmark::DoNotOptimize(encoder.GetEncodeData(nLength));
    }
}

void JpegEncodeBase(benchmark::State& state, SImageSize sSize, bool bNoisy)
{
    TBytes vec = MakeImage(sSize, bNoisy);
    for (auto _ : state)
    {
        unsigned long nSize = 0;
        if (!BaseEncode(vec, sSize, nSize))
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(nSize);
    }
}

void JpegDecodeKit(benchmark::State& state, SImageSize sSize, bool bNoisy)
{
    TBytes vec = MakeImage(sSize, bNoisy);
    const TBytes jpeg = KitJpeg(vec, sSize);
    TBytes out(vec.size());
    for (auto _ : state)
    {
        // The decoder is built, opened and closed inside the loop, so its setup counts in every
        // iteration, unlike in BmpDecodeKit.
        CKoJpegDecoder decoder;
        if (!decoder.Open(jpeg.data(), static_cast<unsigned int>(jpeg.size())) ||
            !decoder.ReadData(KO_NL_IMAGE_BGR, out.data(), static_cast<unsigned int>(out.size())))
            state.SkipWithError("decode failed");
        decoder.Close();
        benchmark::DoNotOptimize(out.data());
    }
}

void JpegDecodeBase(benchmark::State& state, SImageSize sSize, bool bNoisy)
{
    TBytes vec = MakeImage(sSize, bNoisy);
    const TBytes jpeg = KitJpeg(vec, sSize);
    TBytes out(vec.size());
    for (auto _ : state)
    {
        if (!BaseDecode(jpeg, out, Stride(sSize.nWidth)))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
}

void BmpEncodeKit(benchmark::State& state, SImageSize sSize)
{
    TBytes vec = MakeImage(sSize, false);
    CKoBmpEncoder encoder;
    for (auto _ : state)
    {
        if (!encoder.Encode(Record(vec, sSize)))
            state.SkipWithError("encode failed");
        unsigned int nLength = 0;
        benchmark::DoNotOptimize(encoder.GetEncodeData(nLength));
    }
}

// The bytes a BMP file of the image holds.
size_t BmpBytes(const SImageSize& sSize)
{
    // 54 header bytes plus packed pixel rows; VGA gives 54 + 921,600 = 921,654 bytes.
    return 54 + size_t(sSize.nWidth) * 3 * sSize.nHeight;
}

void BmpCopyBase(benchmark::State& state, SImageSize sSize)
{
    // Registered as the base of both BmpEncode and BmpDecode. The fill value does not matter to
    // memcpy.
    const TBytes in(BmpBytes(sSize), 7);
    TBytes out(in.size());
    for (auto _ : state)
    {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        // Marks the copied bytes as observed, so the memcpy cannot be dropped.
        benchmark::ClobberMemory();
    }
}

void BmpDecodeKit(benchmark::State& state, SImageSize sSize)
{
    TBytes vec = MakeImage(sSize, false);
    CKoBmpEncoder encoder;
    // Encoded once, outside the timed loop. pFile points into the encoder's buffer, so encoder
    // must outlive the loop.
    encoder.Encode(Record(vec, sSize));
    unsigned int nLength = 0;
    const unsigned char* pFile = encoder.GetEncodeData(nLength);
    TBytes out(vec.size());
    // One decoder for the run, as a loop that reads frame after frame keeps it.
    CKoBmpDecoder decoder;
    for (auto _ : state)
    {
        if (!decoder.Open(pFile, nLength) ||
            !decoder.ReadData(KO_NL_IMAGE_BGR, out.data(), static_cast<unsigned int>(out.size()), Stride(sSize.nWidth)))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
}

void SurfaceKit(benchmark::State& state)
{
    IKoRobotMemoryBlockPool* pBlocks = nullptr;
    IKoRobotSurfacePool* pPool = nullptr;
    KoCreateRobotMemoryBlockPool(&pBlocks);
    KoCreateRobotSurfacePool(pBlocks, &pPool);
    IKoRobotSurface::SKoSurfaceDesc sDesc;
    sDesc.nWidth = 640;
    sDesc.nHeight = 480;
    sDesc.eImageType = KO_NL_IMAGE_BGR;
    for (auto _ : state)
    {
        IKoRobotSurface* pSurface = nullptr;
        // QuerySurface returns 0 on success here, and each surface is released within its own
        // iteration.
        if (pPool->QuerySurface(sDesc, &pSurface) != 0)
            state.SkipWithError("no surface");
        benchmark::DoNotOptimize(pSurface);
        KoRefRelease(&pSurface);
    }
    KoRefRelease(&pPool);
    KoRefRelease(&pBlocks);
}

void SurfaceBase(benchmark::State& state)
{
    IKoRobotMemoryBlockPool* pBlocks = nullptr;
    KoCreateRobotMemoryBlockPool(&pBlocks);
    for (auto _ : state)
    {
        IKoRobotMemoryBlock* pBlock = nullptr;
        // Stride(640) * 480 is 1920 * 480 = 921,600 bytes, the size of the 640 by 480
        // blue-green-red surface on the kit side.
        if (!pBlocks->QueryMemBuff(Stride(640) * 480, &pBlock))
            state.SkipWithError("no block");
        benchmark::DoNotOptimize(pBlock);
        KoRefRelease(&pBlock);
    }
    KoRefRelease(&pBlocks);
}

}  // namespace

// Registers 12 benchmarks per size (eight JPEG, four BMP) plus two for the surface, 38 in all.
// Initialize then parses the flags, and the benchmarks run in registration order.
int main(int argc, char** argv)
{
    for (const SImageSize& sSize : g_sizes)
    {
        const std::string strSize = sSize.szName;
        for (bool bNoisy : {false, true})
        {
            const std::string strCase = strSize + (bNoisy ? "/noisy" : "/smooth");
            benchmark::RegisterBenchmark(("JpegEncode/" + strCase + "/kit").c_str(), JpegEncodeKit, sSize, bNoisy)
                ->Unit(benchmark::kMillisecond)->MinTime(0.2);
            benchmark::RegisterBenchmark(("JpegEncode/" + strCase + "/base").c_str(), JpegEncodeBase, sSize, bNoisy)
                ->Unit(benchmark::kMillisecond)->MinTime(0.2);
            benchmark::RegisterBenchmark(("JpegDecode/" + strCase + "/kit").c_str(), JpegDecodeKit, sSize, bNoisy)
                ->Unit(benchmark::kMillisecond)->MinTime(0.2);
            benchmark::RegisterBenchmark(("JpegDecode/" + strCase + "/base").c_str(), JpegDecodeBase, sSize, bNoisy)
                ->Unit(benchmark::kMillisecond)->MinTime(0.2);
        }
        // The BMP cases use only the smooth image and report in microseconds; the JPEG cases
        // report in milliseconds.
        benchmark::RegisterBenchmark(("BmpEncode/" + strSize + "/kit").c_str(), BmpEncodeKit, sSize)
            ->Unit(benchmark::kMicrosecond)->MinTime(0.2);
        benchmark::RegisterBenchmark(("BmpEncode/" + strSize + "/base").c_str(), BmpCopyBase, sSize)
            ->Unit(benchmark::kMicrosecond)->MinTime(0.2);
        benchmark::RegisterBenchmark(("BmpDecode/" + strSize + "/kit").c_str(), BmpDecodeKit, sSize)
            ->Unit(benchmark::kMicrosecond)->MinTime(0.2);
        benchmark::RegisterBenchmark(("BmpDecode/" + strSize + "/base").c_str(), BmpCopyBase, sSize)
            ->Unit(benchmark::kMicrosecond)->MinTime(0.2);
    }
    benchmark::RegisterBenchmark("Surface/QueryRelease/kit", SurfaceKit)->MinTime(0.2);
    benchmark::RegisterBenchmark("Surface/QueryRelease/base", SurfaceBase)->MinTime(0.2);

    benchmark::Initialize(&argc, argv);
    // Any argument the library did not recognise ends the run with exit code 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
