/*
 * Converts between PNG bytes and RGBA pixels through libpng's simplified API. Decoding goes in two
 * steps: the header is read and its size checked, and only then is the pixel vector sized and
 * filled. Loading from disk reads the whole file and hands the bytes to decode_png. Failures leave
 * as std::runtime_error, with a guard object freeing libpng's state on the way out.
 */
#include "host/platform/png.hpp"

#include <png.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace orv::platform {

namespace {

[[noreturn]] void refuse(const std::string &reason) { throw std::runtime_error("Cannot decode image: " + reason); }

// Frees libpng's state on every path out, thrown ones included.
struct ImageGuard {
    png_image *image;
    ~ImageGuard() { png_image_free(image); }
};

} // namespace

DecodedImage decode_png(std::span<const std::uint8_t> bytes) {
    png_image image;
    // libpng wants the structure zeroed and its version set before the first call. The guard may
    // then free it even if nothing was opened.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ImageGuard guard{&image};
    // Only the header is read here: the size is known before anything is decoded.
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        refuse(image.message[0] != '\0' ? image.message : "not a PNG picture");
    }
    if (image.width == 0 || image.height == 0 || image.width > kMaxImageSide || image.height > kMaxImageSide) {
        refuse("too large " + std::to_string(image.width) + "x" + std::to_string(image.height));
    }
    image.format = PNG_FORMAT_RGBA;
    DecodedImage decoded;
    decoded.width = image.width;
    decoded.height = image.height;
    // At the size limit this is 8192 x 8192 = 67,108,864 pixels, or 268,435,456 bytes.
    decoded.pixels.resize(std::size_t{image.width} * image.height);
    // A row stride of 0 means tightly packed rows, matching a vector with one 32-bit element per
    // pixel.
    if (png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr) == 0) {
        refuse(image.message[0] != '\0' ? image.message : "damaged picture");
    }
    return decoded;
}

DecodedImage decode_image_with_system(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        refuse("cannot read " + file.string());
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        refuse("cannot read " + file.string());
    }
    return decode_png(bytes);
}

std::vector<std::uint8_t> encode_png(const DecodedImage &picture) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = picture.width;
    image.height = picture.height;
    image.format = PNG_FORMAT_RGBA;
    ImageGuard guard{&image};
    // libpng is not told how long the pixel buffer is, so a short vector would be read past its
    // end.
    if (picture.pixels.size() != std::size_t{picture.width} * picture.height) {
        throw std::runtime_error("Cannot encode image: the pixels do not match the size");
    }
    // With a null buffer the first call only reports the byte count in size; the second fills a
    // buffer of that length.
    png_alloc_size_t size = 0;
    if (png_image_write_to_memory(&image, nullptr, &size, 0, picture.pixels.data(), 0, nullptr) == 0) {
        throw std::runtime_error(std::string("Cannot encode image: ") + image.message);
    }
    std::vector<std::uint8_t> bytes(size);
    if (png_image_write_to_memory(&image, bytes.data(), &size, 0, picture.pixels.data(), 0, nullptr) == 0) {
        throw std::runtime_error(std::string("Cannot encode image: ") + image.message);
    }
    bytes.resize(size);
    return bytes;
}

} // namespace orv::platform
