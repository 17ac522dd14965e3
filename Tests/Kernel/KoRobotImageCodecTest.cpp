/*
 * Tests the BMP and JPEG codecs through their encoders, which take an SKoNLImageData and an
 * optional stride and hand back bytes through GetEncodeData, and their decoders. A decoder is
 * opened on memory or a path, ReadHeader reports the size, and ReadData fills a caller buffer as a
 * chosen type, with an optional output stride. Helpers build patterned images with padded rows,
 * strip the padding back off, and swap colour order. BMP is checked byte for byte against
 * hand-built headers and for exact round trips. JPEG is checked by PSNR and by how it treats
 * truncated, damaged and oversized streams.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KoBmpCodec.h"
#include "KoJpegCodec.h"
#include "KoRobotImageRows.h"
#include "KoTestImageCompare.h"

namespace
{

typedef std::vector<unsigned char> TBytes;

// Reads a little-endian 32-bit value, the byte order BMP header fields use.
uint32_t Get32(const unsigned char* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Writes n little-endian into four bytes, least significant first.
void Put32(unsigned char* p, uint32_t n)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(n >> (8 * i));
}

// A smooth gradient with a little texture: what cameras deliver, and what
// JPEG at quality 95 keeps well.
TBytes Pattern(uint32_t nWidth, uint32_t nHeight, uint32_t nChannels, uint32_t nStride, unsigned char byFill = 0xEE)
{
    // Bytes past nWidth * nChannels in each row keep byFill. A decoder or encoder that reads the
    // padding therefore shows up as wrong pixels.
    TBytes vec(size_t(nStride) * nHeight, byFill);
    for (uint32_t y = 0; y < nHeight; ++y)
        for (uint32_t x = 0; x < nWidth; ++x)
            for (uint32_t c = 0; c < nChannels; ++c)
                vec[size_t(y) * nStride + x * nChannels + c] =
                    static_cast<unsigned char>(40 + 9 * x + 7 * y + 50 * c + ((x * 3 + y * 5 + c) % 4));
    return vec;
}

// nBufferSize is the whole vector, padding included. The encoders can check rows against it and,
// per the JPEG test, infer a packed or rounded stride from it. Bit count is fixed at 8, and the
// channel count follows the type.
SKoNLImageData Image(TBytes& vec, uint32_t nWidth, uint32_t nHeight, EKoNLImageType eType)
{
    SKoNLImageData s{};
    s.pBuffer = vec.data();
    s.nBufferSize = static_cast<uint32_t>(vec.size());
    s.nWidth = nWidth;
    s.nHeight = nHeight;
    s.eImageType = eType;
    s.byBitCount = 8;
    s.byChannel = static_cast<uint8_t>(KoImageChannels(eType));
    return s;
}

// A stride of 0 leaves the encoder to work the stride out. The bytes are copied out before the
// encoder leaves scope, so callers keep nothing that points into it.
TBytes BmpBytes(const SKoNLImageData& sImage, uint32_t nStride = 0)
{
    CKoBmpEncoder encoder;
    EXPECT_TRUE(encoder.Encode(sImage, nStride));
    unsigned int nLength = 0;
    const unsigned char* p = encoder.GetEncodeData(nLength);
    return TBytes(p, p + nLength);
}

// Same as BmpBytes for the JPEG encoder.
TBytes JpegBytes(const SKoNLImageData& sImage, uint32_t nStride = 0)
{
    CKoJpegEncoder encoder;
    EXPECT_TRUE(encoder.Encode(sImage, nStride));
    unsigned int nLength = 0;
    const unsigned char* p = encoder.GetEncodeData(nLength);
    return TBytes(p, p + nLength);
}

// Meaningful bytes of every row, stride removed.
TBytes Rows(const TBytes& vec, uint32_t nRowBytes, uint32_t nStride, uint32_t nHeight)
{
    // Example: rows of 15 meaningful bytes at stride 20 keep bytes 0-14 and 20-34 of a two-row
    // buffer and drop the five padding bytes of each row.
    TBytes out;
    for (uint32_t y = 0; y < nHeight; ++y)
        out.insert(out.end(), vec.begin() + size_t(y) * nStride, vec.begin() + size_t(y) * nStride + nRowBytes);
    return out;
}

// Swaps bytes 0 and 2 of each 3-byte group, turning red-green-blue into blue-green-red; a trailing
// partial group is left as is.
TBytes SwapRedBlue(TBytes vec)
{
    for (size_t i = 0; i + 2 < vec.size(); i += 3)
        std::swap(vec[i], vec[i + 2]);
    return vec;
}

// Every type the round-trip tests cover, from one to six channels.
const EKoNLImageType g_allTypes[] = {KO_NL_IMAGE_RGB,      KO_NL_IMAGE_BGR,      KO_NL_IMAGE_CHANNEL3,
                                     KO_NL_IMAGE_CHANNEL4, KO_NL_IMAGE_CHANNEL5, KO_NL_IMAGE_CHANNEL6,
                                     KO_NL_IMAGE_GRAY,     KO_NL_IMAGE_BGRX};

// The type a decoder hands the pixels of an encoded type back as.
EKoNLImageType DecodedAs(EKoNLImageType eType)
{
    // RGB comes back as BGR, and a one-channel type comes back as GRAY; other types are asked for
    // as encoded.
    if (eType == KO_NL_IMAGE_RGB)
        return KO_NL_IMAGE_BGR;
    return KoImageChannels(eType) == 1 ? KO_NL_IMAGE_GRAY : eType;
}

}  // namespace

TEST(BmpCodec, GoldenFilesKeepUnpaddedRowsBottomUp)
{
    // 2 x 2 grey: palette of 256 grey entries.
    TBytes grey = {1, 2, 3, 4};
    // Size 1082 = 14-byte file header + 40-byte info header + 256 palette entries of 4 bytes
    // (1024) + 4 pixel bytes, so the pixel offset at byte 10 is 1078.
    const TBytes file = BmpBytes(Image(grey, 2, 2, KO_NL_IMAGE_GRAY));
    ASSERT_EQ(1082u, file.size());
    EXPECT_EQ('B', file[0]);
    EXPECT_EQ('M', file[1]);
    EXPECT_EQ(1082u, Get32(&file[2]));
    EXPECT_EQ(1078u, Get32(&file[10]));
    EXPECT_EQ(40u, Get32(&file[14]));
    EXPECT_EQ(8u, file[28]);
    // The image size field is 4, two rows of 2 bytes: rows are not padded to 4 bytes in these
    // files.
    EXPECT_EQ(4u, Get32(&file[34]));
    EXPECT_EQ(256u, Get32(&file[46]));
    EXPECT_EQ(256u, Get32(&file[50]));
    // Palette entry 5 sits at 54 + 5 * 4 = 74 and holds 5 in all four bytes.
    EXPECT_EQ(TBytes({5, 5, 5, 5}), TBytes(file.begin() + 54 + 20, file.begin() + 54 + 24));
    // Rows are stored bottom-up: the lower row {3, 4} comes first.
    EXPECT_EQ(TBytes({3, 4, 1, 2}), TBytes(file.begin() + 1078, file.end()));

    // 3 x 1 blue-green-red: one row of 9 bytes, no palette.
    TBytes bgr = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // 54 header bytes + 9 pixel bytes = 63, with the pixels right after the headers and 0 colours
    // used, since there is no palette.
    const TBytes file3 = BmpBytes(Image(bgr, 3, 1, KO_NL_IMAGE_BGR));
    ASSERT_EQ(63u, file3.size());
    EXPECT_EQ(54u, Get32(&file3[10]));
    EXPECT_EQ(24u, file3[28]);
    EXPECT_EQ(9u, Get32(&file3[34]));
    EXPECT_EQ(0u, Get32(&file3[46]));
    EXPECT_EQ(bgr, TBytes(file3.begin() + 54, file3.end()));

    // The same pixels as red-green-blue are stored turned round.
    TBytes rgb = bgr;
    // The encoder swaps each pixel's first and third byte to store red-green-blue in the file's
    // blue-green-red order.
    const TBytes fileRgb = BmpBytes(Image(rgb, 3, 1, KO_NL_IMAGE_RGB));
    EXPECT_EQ(TBytes({3, 2, 1, 6, 5, 4, 9, 8, 7}), TBytes(fileRgb.begin() + 54, fileRgb.end()));
}

TEST(BmpCodec, RoundTripsEveryTypeAndWidthExactly)
{
    for (EKoNLImageType eType : g_allTypes)
    {
        const uint32_t nChannels = KoImageChannels(eType);
        for (uint32_t nWidth = 1; nWidth <= 9; ++nWidth)
        {
            const uint32_t nHeight = 3;
            const uint32_t nRow = nWidth * nChannels;
            // Once with rows packed, once with rows at a wider stride, as a
            // surface holds them.
            for (uint32_t nStride : {nRow, nRow + 5})
            {
                SCOPED_TRACE(::testing::Message() << "type " << eType << " width " << nWidth << " stride " << nStride);
                TBytes pixels = Pattern(nWidth, nHeight, nChannels, nStride);
                // A packed buffer passes stride 0; a padded one passes its stride explicitly, and
                // the file must still hold only nRow * nHeight pixel bytes.
                const TBytes file = BmpBytes(Image(pixels, nWidth, nHeight, eType), nStride == nRow ? 0 : nStride);
                // Rows are unpadded in the file whatever the stride in memory.
                EXPECT_EQ((nChannels == 1 ? 1078u : 54u) + nRow * nHeight, file.size());

                CKoBmpDecoder decoder;
                ASSERT_TRUE(decoder.Open(file.data(), static_cast<unsigned int>(file.size())));
                int nW = 0, nH = 0;
                ASSERT_TRUE(decoder.ReadHeader(nW, nH));
                EXPECT_EQ(int(nWidth), nW);
                EXPECT_EQ(int(nHeight), nH);
                // Output rows are 3 bytes wider than the pixels, so the decoder must honour the
                // stride and leave the 0xAB gaps.
                const uint32_t nOutStride = nRow + 3;
                TBytes out(size_t(nOutStride) * nHeight, 0xAB);
                ASSERT_TRUE(decoder.ReadData(DecodedAs(eType), out.data(), static_cast<unsigned int>(out.size()), nOutStride));
                TBytes expected = Rows(pixels, nRow, nStride, nHeight);
                // RGB input was stored swapped and is read back as BGR, so the expected bytes are
                // swapped too.
                if (eType == KO_NL_IMAGE_RGB)
                    expected = SwapRedBlue(expected);
                EXPECT_EQ(expected, Rows(out, nRow, nOutStride, nHeight));
                // The gap behind each row is left alone.
                for (uint32_t y = 0; y < nHeight; ++y)
                    EXPECT_EQ(TBytes(3, 0xAB), TBytes(out.begin() + y * nOutStride + nRow, out.begin() + (y + 1) * nOutStride));
            }
        }
    }
}

TEST(BmpCodec, ReadsPaddedFilesOfOtherWriters)
{
    // 5 x 2 blue-green-red rows padded to 16 bytes, once with the image size
    // given and once with 0, as many writers leave it.
    for (uint32_t nSizeField : {32u, 0u})
    {
        // Built by hand: 5 pixels of 3 bytes are 15, padded to 16, so two rows take 32 bytes after
        // the 54 header bytes. Byte 26 is the plane count and byte 28 the bit depth.
        TBytes file(54 + 32, 0);
        file[0] = 'B';
        file[1] = 'M';
        Put32(&file[2], static_cast<uint32_t>(file.size()));
        Put32(&file[10], 54);
        Put32(&file[14], 40);
        Put32(&file[18], 5);
        Put32(&file[22], 2);
        file[26] = 1;
        file[28] = 24;
        Put32(&file[34], nSizeField);
        for (int i = 0; i < 15; ++i)
        {
            // Positive height means bottom-up, so the second row written here is the top of the
            // image.
            file[54 + i] = static_cast<unsigned char>(100 + i);  // bottom row
            file[54 + 16 + i] = static_cast<unsigned char>(i);  // top row
        }
        CKoBmpDecoder decoder;
        ASSERT_TRUE(decoder.Open(file.data(), static_cast<unsigned int>(file.size()))) << nSizeField;
        TBytes out(30);
        // 30 bytes hold two packed rows of 15, so with no stride given the BMP decoder writes rows
        // packed, dropping the file's padding byte.
        ASSERT_TRUE(decoder.ReadData(KO_NL_IMAGE_BGR, out.data(), 30));
        for (int i = 0; i < 15; ++i)
        {
            EXPECT_EQ(i, out[i]);
            EXPECT_EQ(100 + i, out[15 + i]);
        }
    }
}

TEST(BmpCodec, DecoderRefusesInconsistentHeadersBeforeReading)
{
    TBytes pixels = Pattern(5, 4, 3, 15);
    // The good file is 5 x 4 BGR: rows of 15 bytes, 60 pixel bytes, 114 bytes in all. Each case
    // below breaks one field of a copy.
    const TBytes good = BmpBytes(Image(pixels, 5, 4, KO_NL_IMAGE_BGR));
    struct SCase
    {
        const char* szWhat;
        size_t nOffset;  // where a 32-bit value is patched; SIZE_MAX: see nTrim
        uint32_t nValue;
        int nTrim;  // bytes added (+) or removed (-) at the end
    };
    // Traces against 114 bytes and 60 pixel bytes: 115 claims one byte too many, 59 is not a
    // multiple of 15, 45 is three rows, 120 exceeds the pixels, offset 20 falls inside the 54
    // header bytes, and offset 55 leaves only 59 bytes for 60.
    const SCase cases[] = {
        {"not BM", 0, 0x00004D41, 0},
        {"file one byte longer than its size field", SIZE_MAX, 0, +1},
        {"file one byte shorter", SIZE_MAX, 0, -1},
        {"size field larger than the data", 2, 54 + 60 + 1, 0},
        {"header size below 40", 14, 12, 0},
        {"width 0", 18, 0, 0},
        {"negative width", 18, uint32_t(-5), 0},
        {"height 0", 22, 0, 0},
        {"top-down rows", 22, uint32_t(-4), 0},
        {"huge width", 18, 0x7FFFFFFF, 0},
        {"huge height", 22, 0x40000000, 0},
        {"16 bits per pixel", 28, 16 | (0 << 16), 0},
        {"1 bit per pixel", 28, 1, 0},
        {"run-length compressed", 30, 1, 0},
        {"bit fields", 30, 3, 0},
        {"image size not whole rows", 34, 59, 0},
        {"image size of fewer rows", 34, 45, 0},
        {"image size beyond the data", 34, 120, 0},
        {"pixel offset beyond the data", 10, 200, 0},
        {"pixel offset inside the headers", 10, 20, 0},
        {"pixels start too late for the rows", 10, 55, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szWhat);
        TBytes bad = good;
        if (c.nOffset != SIZE_MAX)
        {
            // Bit depth is a 16-bit field at 28, so only two bytes are patched; a 32-bit write
            // would also overwrite the compression field at 30.
            if (c.nOffset == 28)
            {
                bad[28] = static_cast<unsigned char>(c.nValue);
                bad[29] = static_cast<unsigned char>(c.nValue >> 8);
            }
            else if (c.nOffset == 0)
            {
                // The signature case replaces the 'B' directly, whatever the case's value.
                bad[0] = 'A';
            }
            else
            {
                Put32(&bad[c.nOffset], c.nValue);
            }
        }
        // Only -1 is used as a negative trim, so one byte is dropped.
        if (c.nTrim > 0)
            bad.resize(bad.size() + c.nTrim, 0);
        if (c.nTrim < 0)
            bad.resize(bad.size() - 1);

        CKoBmpDecoder decoder;
        // A refused Open must leave the decoder unable to report a header or read data.
        EXPECT_FALSE(decoder.Open(bad.data(), static_cast<unsigned int>(bad.size())));
        int nW = 0, nH = 0;
        EXPECT_FALSE(decoder.ReadHeader(nW, nH));
        TBytes out(4096);
        EXPECT_FALSE(decoder.ReadData(KO_NL_IMAGE_BGR, out.data(), static_cast<unsigned int>(out.size())));

        // The same damaged bytes must also be refused when opened from a file path.
        const std::string strPath = ::testing::TempDir() + "KoBmpBad.bmp";
        FILE* pFile = std::fopen(strPath.c_str(), "wb");
        ASSERT_NE(nullptr, pFile);
        std::fwrite(bad.data(), 1, bad.size(), pFile);
        std::fclose(pFile);
        EXPECT_FALSE(decoder.Open(strPath.c_str()));
        std::remove(strPath.c_str());
    }

    CKoBmpDecoder decoder;
    // 54 bytes is headers alone, with no pixels.
    EXPECT_FALSE(decoder.Open(good.data(), 54));
    EXPECT_FALSE(decoder.Open(nullptr, 100));
    EXPECT_FALSE(decoder.Open("/nonexistent/KoNoSuch.bmp"));
    EXPECT_TRUE(decoder.Open(good.data(), static_cast<unsigned int>(good.size())));
}

TEST(BmpCodec, ReadDataRefusesOtherDepthsAndShortBuffers)
{
    int nW = 0, nH = 0;
    CKoBmpDecoder decoder;
    // A decoder that was never opened has no header and reads nothing.
    EXPECT_FALSE(decoder.ReadHeader(nW, nH));
    TBytes out(1024);
    EXPECT_FALSE(decoder.ReadData(KO_NL_IMAGE_BGR, out.data(), 1024));

    TBytes colour = Pattern(5, 4, 3, 15);
    const TBytes file24 = BmpBytes(Image(colour, 5, 4, KO_NL_IMAGE_BGR));
    ASSERT_TRUE(decoder.Open(file24.data(), static_cast<unsigned int>(file24.size())));
    EXPECT_FALSE(decoder.ReadData(KO_NL_IMAGE_GRAY, out.data(), 1024));
    EXPECT_FALSE(decoder.ReadData(KO_NL_IMAGE_RGB, out.data(), 1024));
    // 5 x 4 BGR needs 60 bytes packed. With stride 16, 63 is refused and 64 (16 * 4) accepted, so
    // the full stride is counted for the last row too. Stride 14 is shorter than a 15-byte row.
    EXPECT_FALSE(decoder.ReadData(KO_NL_IMAGE_BGR, out.data(), 59));
    EXPECT_FALSE(decoder.ReadData(KO_NL_IMAGE_BGR, out.data(), 63, 16));
    EXPECT_TRUE(decoder.ReadData(KO_NL_IMAGE_BGR, out.data(), 64, 16));
    EXPECT_FALSE(decoder.ReadData(KO_NL_IMAGE_BGR, out.data(), 1024, 14));
    EXPECT_FALSE(decoder.ReadData(KO_NL_IMAGE_BGR, nullptr, 1024));
    EXPECT_TRUE(decoder.ReadData(KO_NL_IMAGE_BGR, out.data(), 60));

    TBytes grey = Pattern(5, 4, 1, 5);
    const TBytes file8 = BmpBytes(Image(grey, 5, 4, KO_NL_IMAGE_GRAY));
    ASSERT_TRUE(decoder.Open(file8.data(), static_cast<unsigned int>(file8.size())));
    // A paletted 8-bit file reads only as GRAY, and a 24-bit one only as BGR.
    EXPECT_FALSE(decoder.ReadData(KO_NL_IMAGE_BGR, out.data(), 1024));
    EXPECT_TRUE(decoder.ReadData(KO_NL_IMAGE_GRAY, out.data(), 20));
}

TEST(BmpCodec, EncoderRefusesRowsOutsideTheBuffer)
{
    TBytes pixels = Pattern(5, 4, 3, 15);
    CKoBmpEncoder encoder;
    SKoNLImageData sImage = Image(pixels, 5, 4, KO_NL_IMAGE_BGR);
    // The 60-byte buffer of 5 x 4 BGR at 15 bytes a row: 59 is a byte short, stride 16 needs more
    // than 60, and 14 is below a row. A zero width, a channel count of 2 and a null buffer are
    // each refused as well.
    sImage.nBufferSize = 59;
    EXPECT_FALSE(encoder.Encode(sImage));
    sImage.nBufferSize = 60;
    EXPECT_FALSE(encoder.Encode(sImage, 16));
    EXPECT_FALSE(encoder.Encode(sImage, 14));
    EXPECT_TRUE(encoder.Encode(sImage, 15));
    sImage.nWidth = 0;
    EXPECT_FALSE(encoder.Encode(sImage));
    sImage = Image(pixels, 5, 4, KO_NL_IMAGE_BGR);
    sImage.byChannel = 2;
    EXPECT_FALSE(encoder.Encode(sImage));
    sImage = Image(pixels, 5, 4, KO_NL_IMAGE_BGR);
    sImage.pBuffer = nullptr;
    EXPECT_FALSE(encoder.Encode(sImage));
}

TEST(JpegCodec, RoundTripsEveryTypeAndWidthWithinPsnr)
{
    for (EKoNLImageType eType : g_allTypes)
    {
        const uint32_t nChannels = KoImageChannels(eType);
        for (uint32_t nWidth = 1; nWidth <= 9; ++nWidth)
        {
            const uint32_t nHeight = 6;
            const uint32_t nRow = nWidth * nChannels;
            // Example: width 5 BGR gives rows of 15, rounded to 16 and widened to 20. When nRow is
            // already a multiple of 4, the first two strides coincide.
            const uint32_t nRounded = static_cast<uint32_t>(KoRoundUp4(nRow));
            for (uint32_t nStride : {nRow, nRounded, nRounded + 4})
            {
                SCOPED_TRACE(::testing::Message() << "type " << eType << " width " << nWidth << " stride " << nStride);
                TBytes pixels = Pattern(nWidth, nHeight, nChannels, nStride);
                // Exact buffers of packed or rounded rows name their own
                // stride; a wider one is given explicitly.
                const TBytes file =
                    JpegBytes(Image(pixels, nWidth, nHeight, eType), nStride > nRounded ? nStride : 0);
                // Every JPEG stream starts with the start-of-image marker FF D8.
                ASSERT_GE(file.size(), 4u);
                EXPECT_EQ(0xFF, file[0]);
                EXPECT_EQ(0xD8, file[1]);

                CKoJpegDecoder decoder;
                ASSERT_TRUE(decoder.Open(file.data(), static_cast<unsigned int>(file.size())));
                int nW = 0, nH = 0;
                ASSERT_TRUE(decoder.ReadHeader(nW, nH));
                EXPECT_EQ(int(nWidth), nW);
                EXPECT_EQ(int(nHeight), nH);
                // Unlike BMP, the JPEG decoder can deliver RGB itself, so RGB is read back as RGB.
                const EKoNLImageType eOut = eType == KO_NL_IMAGE_RGB ? KO_NL_IMAGE_RGB : DecodedAs(eType);
                // No output stride is passed, and the reads below use nRounded, so the JPEG
                // decoder's default rows are rounded up; the padding bytes must keep their 0xAB.
                TBytes out(size_t(nRounded) * nHeight, 0xAB);
                ASSERT_TRUE(decoder.ReadData(eOut, out.data(), static_cast<unsigned int>(out.size())));
                const TBytes expected = Rows(pixels, nRow, nStride, nHeight);
                TBytes got = Rows(out, nRow, nRounded, nHeight);
                // PSNR is taken over the three colour bytes of each BGRX pixel only.
                if (eType == KO_NL_IMAGE_BGRX)
                {
                    // The fourth byte carries nothing through the codec.
                    TBytes e3, g3;
                    for (size_t i = 0; i < expected.size(); ++i)
                        if (i % 4 != 3)
                        {
                            e3.push_back(expected[i]);
                            g3.push_back(got[i]);
                        }
                    EXPECT_GE(KoTestPsnr(e3, g3), 35.0);
                }
                else
                {
                    EXPECT_GE(KoTestPsnr(expected, got), 35.0);
                }
                for (uint32_t y = 0; y < nHeight; ++y)
                    EXPECT_EQ(TBytes(nRounded - nRow, 0xAB),
                              TBytes(out.begin() + y * nRounded + nRow, out.begin() + (y + 1) * nRounded));
            }
        }
    }
}

TEST(JpegCodec, GreyImagesDecodeAsEqualChannelsAndRefuseOtherTypes)
{
    TBytes grey = Pattern(5, 3, 1, 5);
    const TBytes file = JpegBytes(Image(grey, 5, 3, KO_NL_IMAGE_GRAY));
    CKoJpegDecoder decoder;
    ASSERT_TRUE(decoder.Open(file.data(), static_cast<unsigned int>(file.size())));
    // 5 x 3 grey read as BGR: rows of 15 rounded to 16 need 3 * 16 = 48 bytes.
    TBytes out(48, 0xAB);
    EXPECT_FALSE(decoder.ReadData(KO_NL_IMAGE_CHANNEL4, out.data(), 48));
    EXPECT_FALSE(decoder.ReadData(KO_NL_IMAGE_YUV12, out.data(), 48));
    // Too small by one byte: refused with nothing written.
    EXPECT_FALSE(decoder.ReadData(KO_NL_IMAGE_BGR, out.data(), 47));
    EXPECT_EQ(TBytes(48, 0xAB), out);
    ASSERT_TRUE(decoder.ReadData(KO_NL_IMAGE_BGR, out.data(), 48));
    for (uint32_t y = 0; y < 3; ++y)
    {
        for (uint32_t x = 0; x < 5; ++x)
        {
            // A grey image expanded to BGR repeats its one value in all three bytes.
            const unsigned char* p = &out[y * 16 + x * 3];
            EXPECT_EQ(p[0], p[1]);
            EXPECT_EQ(p[0], p[2]);
        }
        // Byte 15 of each row is padding and stays 0xAB.
        EXPECT_EQ(0xAB, out[y * 16 + 15]);
    }
    // The image is consumed; a second read fails through the library.
    EXPECT_FALSE(decoder.ReadData(KO_NL_IMAGE_BGR, out.data(), 48));
}

TEST(JpegCodec, DecoderOpensOnceAndRefusesMissingInput)
{
    TBytes pixels = Pattern(4, 4, 3, 12);
    const TBytes file = JpegBytes(Image(pixels, 4, 4, KO_NL_IMAGE_BGR));
    CKoJpegDecoder decoder;
    int nW = 0, nH = 0;
    // ReadHeader fails before any Open.
    EXPECT_FALSE(decoder.ReadHeader(nW, nH));
    EXPECT_FALSE(decoder.Open(nullptr, 10));
    EXPECT_FALSE(decoder.Open(file.data(), 0));
    EXPECT_FALSE(decoder.Open(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(decoder.Open(""));
    EXPECT_FALSE(decoder.Open("/nonexistent/KoNoSuch.jpg"));
    ASSERT_TRUE(decoder.Open(file.data(), static_cast<unsigned int>(file.size())));
    // A second Open on an open decoder is refused; Close makes it unusable again until the next
    // Open, which is here from a path.
    EXPECT_FALSE(decoder.Open(file.data(), static_cast<unsigned int>(file.size())));
    decoder.Close();
    EXPECT_FALSE(decoder.ReadHeader(nW, nH));

    const std::string strPath = ::testing::TempDir() + "KoJpegOpen.jpg";
    FILE* pFile = std::fopen(strPath.c_str(), "wb");
    ASSERT_NE(nullptr, pFile);
    std::fwrite(file.data(), 1, file.size(), pFile);
    std::fclose(pFile);
    ASSERT_TRUE(decoder.Open(strPath.c_str()));
    ASSERT_TRUE(decoder.ReadHeader(nW, nH));
    EXPECT_EQ(4, nW);
    TBytes out(48);
    EXPECT_TRUE(decoder.ReadData(KO_NL_IMAGE_BGR, out.data(), 48));
    decoder.Close();
    std::remove(strPath.c_str());
}

TEST(JpegCodec, EncoderRefusesEmptyImagesTypesAndShortBuffers)
{
    TBytes pixels = Pattern(5, 4, 3, 16);
    CKoJpegEncoder encoder;
    SKoNLImageData sImage = Image(pixels, 5, 4, KO_NL_IMAGE_BGR);
    // These raw type values are refused by the encoder.
    for (EKoNLImageType eType : {0u, 8u, 10u})
    {
        sImage.eImageType = eType;
        EXPECT_FALSE(encoder.Encode(sImage)) << eType;
    }
    sImage = Image(pixels, 0, 4, KO_NL_IMAGE_BGR);
    EXPECT_FALSE(encoder.Encode(sImage));
    sImage = Image(pixels, 5, 0, KO_NL_IMAGE_BGR);
    EXPECT_FALSE(encoder.Encode(sImage));
    sImage = Image(pixels, 5, 4, KO_NL_IMAGE_BGR);
    // Four packed rows of 15 bytes need 60.
    sImage.nBufferSize = 59;  // below four packed rows
    EXPECT_FALSE(encoder.Encode(sImage));
    // Stride 17 needs 68 bytes, more than the 64-byte buffer.
    EXPECT_FALSE(encoder.Encode(Image(pixels, 5, 4, KO_NL_IMAGE_BGR), 17));
    EXPECT_TRUE(encoder.Encode(Image(pixels, 5, 4, KO_NL_IMAGE_BGR)));
    // Too wide for the library: it refuses through the error exit.
    TBytes wide(70000 * 3);
    EXPECT_FALSE(encoder.Encode(Image(wide, 70000, 1, KO_NL_IMAGE_BGR)));
    // nLength starts at 1 so the check proves a failed encode sets it to 0.
    unsigned int nLength = 1;
    encoder.GetEncodeData(nLength);
    EXPECT_EQ(0u, nLength);
}

TEST(JpegCodec, TruncatedGarbageAndOversizedStreamsFail)
{
    TBytes pixels = Pattern(16, 16, 3, 48);
    const TBytes file = JpegBytes(Image(pixels, 16, 16, KO_NL_IMAGE_BGR));
    TBytes out(16 * 48);

    // Every prefix: opening fails until the header is whole, and decoding
    // what opened never reaches outside the buffer.
    size_t nFirstOpen = 0;
    // Every prefix shorter than the stream is tried. Decode results are ignored; reads must simply
    // stay inside out.
    for (size_t n = 1; n < file.size(); ++n)
    {
        CKoJpegDecoder decoder;
        if (decoder.Open(file.data(), static_cast<unsigned int>(n)))
        {
            if (nFirstOpen == 0)
                nFirstOpen = n;
            decoder.ReadData(KO_NL_IMAGE_BGR, out.data(), static_cast<unsigned int>(out.size()));
        }
    }
    // A stream cut off in its first 100 bytes never opens, as the header is not yet complete.
    EXPECT_GT(nFirstOpen, 100u);

    // Zeros, a start marker followed by a lone FF, a frame marker whose segment is cut off after
    // its length, and a BMP signature: none open.
    const TBytes garbage[] = {
        TBytes(64, 0x00),
        TBytes({0xFF, 0xD8, 0xFF}),
        TBytes({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x02}),
        TBytes({'B', 'M', 0, 0}),
    };
    for (const TBytes& bytes : garbage)
    {
        CKoJpegDecoder decoder;
        EXPECT_FALSE(decoder.Open(bytes.data(), static_cast<unsigned int>(bytes.size())));
    }

    // Damaged entropy data decodes with warnings or fails, never more.
    TBytes damaged = file;
    // Every seventh byte from the middle on is flipped, stopping short of the final two bytes, so
    // the end-of-image marker stays intact.
    for (size_t i = file.size() / 2; i < file.size() - 2; i += 7)
        damaged[i] ^= 0x5A;
    {
        CKoJpegDecoder decoder;
        if (decoder.Open(damaged.data(), static_cast<unsigned int>(damaged.size())))
            decoder.ReadData(KO_NL_IMAGE_BGR, out.data(), static_cast<unsigned int>(out.size()));
    }

    // A header announcing 60000 x 60000 pixels is refused before decoding.
    TBytes bomb = file;
    size_t nSof = 0;
    // Finds the baseline frame marker FF C0. After it come two bytes of length and one of
    // precision, then height at +5 and width at +7, each big-endian; the bound keeps +8 inside the
    // stream.
    for (size_t i = 2; i + 9 < bomb.size(); ++i)
        if (bomb[i] == 0xFF && bomb[i + 1] == 0xC0)
        {
            nSof = i;
            break;
        }
    ASSERT_NE(0u, nSof);
    // Both dimensions become 60000, which Open must refuse before any decoding.
    bomb[nSof + 5] = 0xEA;  // height 60000
    bomb[nSof + 6] = 0x60;
    bomb[nSof + 7] = 0xEA;  // width 60000
    bomb[nSof + 8] = 0x60;
    CKoJpegDecoder decoder;
    EXPECT_FALSE(decoder.Open(bomb.data(), static_cast<unsigned int>(bomb.size())));
}
