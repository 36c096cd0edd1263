/*
 * Checks the PNG encoder and decoder against each other, then the refusals: pictures with too long
 * a side, damaged data and a missing file. Test pictures are generated, encoded in memory and
 * decoded again. The oversize test also patches the header of a valid file by hand, which is why a
 * checksum routine is included.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/platform/png.hpp"

namespace {

using orv::platform::DecodedImage;

// Makes an opaque picture whose pixels differ from their neighbours, so swapped rows or channels
// show up.
DecodedImage picture(std::uint32_t width, std::uint32_t height) {
    DecodedImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(std::size_t{width} * height);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        // The multiplication scatters the index over the 32 bits and the mask forces full alpha:
        // pixel 1 becomes 0xFF3779B1.
        image.pixels[i] = static_cast<std::uint32_t>(i * 2654435761u) | 0xFF000000u;
    }
    return image;
}

// CRC-32 of PNG chunks (type and data).
std::uint32_t crc32(const std::uint8_t *data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
            // polynomial is applied only when that bit is set.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Returns the decoder's message, or an empty text when decoding succeeds.
std::string error_of(std::span<const std::uint8_t> bytes) {
    try {
        (void)orv::platform::decode_png(bytes);
    } catch (const std::runtime_error &error) {
        return error.what();
    }
    return "";
}

TEST(Png, RoundTripKeepsEveryPixelInRgbaOrder) {
    const DecodedImage original = picture(37, 11);
    const std::vector<std::uint8_t> bytes = orv::platform::encode_png(original);
    const DecodedImage decoded = orv::platform::decode_png(bytes);
    EXPECT_EQ(decoded.width, 37u);
    EXPECT_EQ(decoded.height, 11u);
    EXPECT_EQ(decoded.pixels, original.pixels);
    // Bytes R, G, B, A in memory.
    DecodedImage red = picture(1, 1);
    // On a little-endian machine this word lies in memory as FF 00 00 FF: red and alpha full,
    // green and blue zero.
    red.pixels[0] = 0xFF0000FFu;
    const DecodedImage back = orv::platform::decode_png(orv::platform::encode_png(red));
    const auto *byte = reinterpret_cast<const std::uint8_t *>(back.pixels.data());
    EXPECT_EQ(byte[0], 0xFF);
    EXPECT_EQ(byte[2], 0x00);
}

TEST(Png, PicturesAboveTheSideLimitAreRefusedBeforeDecoding) {
    // The limit of 8192 is inclusive and holds for each side, not for the area.
    EXPECT_NO_THROW((void)orv::platform::decode_png(orv::platform::encode_png(picture(8192, 1))));
    EXPECT_EQ(error_of(orv::platform::encode_png(picture(8193, 1))), "Cannot decode image: too large 8193x1");
    EXPECT_EQ(error_of(orv::platform::encode_png(picture(1, 9000))), "Cannot decode image: too large 1x9000");
    // A valid header that claims 100000 x 100000 over a few bytes of data:
    // refused from the header alone.
    std::vector<std::uint8_t> bytes = orv::platform::encode_png(picture(1, 1));
    // Width and height as big-endian words: 0x000186A0 is 100000.
    const std::uint8_t huge[] = {0x00, 0x01, 0x86, 0xA0, 0x00, 0x01, 0x86, 0xA0};
    // The width starts at byte 16, after the 8-byte signature, the 4-byte length and the 4-byte
    // type.
    std::copy(std::begin(huge), std::end(huge), bytes.begin() + 16);
    // The checksum covers the type and the 13 data bytes, 17 from byte 12 on, and is stored at
    // byte 29. It has to match again, or the header could be refused as damaged before its size is
    // looked at.
    const std::uint32_t crc = crc32(bytes.data() + 12, 17);
    for (int i = 0; i < 4; ++i) {
        bytes[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    }
    EXPECT_EQ(error_of(bytes), "Cannot decode image: too large 100000x100000");
}

TEST(Png, DamagedAndMissingFilesThrowTheDecodeError) {
    const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
    // Finding the prefix at position 0 means the message starts with it; the rest of the text is
    // left open.
    EXPECT_EQ(error_of(junk).rfind("Cannot decode image: ", 0), 0u);
    std::vector<std::uint8_t> cut = orv::platform::encode_png(picture(64, 64));
    // Half of the file keeps the header intact, so the failure comes from the missing pixel data.
    cut.resize(cut.size() / 2);
    EXPECT_EQ(error_of(cut).rfind("Cannot decode image: ", 0), 0u);
    const std::filesystem::path missing = std::filesystem::path(::testing::TempDir()) / "png_test_missing.png";
    EXPECT_THROW((void)orv::platform::decode_image_with_system(missing), std::runtime_error);
}

} // namespace
