// What a captured frame becomes: the black-frame test, the average hash that
// the real-time session compares between polls, and the PNG in base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace capture {

// Luma of one BGRA pixel, in integers: (114 B + 587 G + 299 R) / 1000.
inline uint32_t luma(const uint8_t* bgra) { return (114u * bgra[0] + 587u * bgra[1] + 299u * bgra[2]) / 1000u; }

// Whether a BGRA buffer is (nearly) black: mean luma below 8 and variance
// below 4 over about 20,000 evenly spread samples (every pixel of a frame
// under 40,000 pixels). A buffer without a whole pixel is not black.
bool is_black_frame(const uint8_t* pixels, size_t length);

// The 64-hex-digit average hash of a w x h BGRA frame: 16 x 16 cells, each
// the mean luma of up to 8 x 8 samples; a cell's bit is set when it reaches
// the mean of all cells. Samples outside the buffer do not count.
std::string average_hash(const uint8_t* pixels, size_t length, uint32_t w, uint32_t h);

// An image as a PNG file (8-bit RGBA, no filter, fastest deflate) in
// standard base64 with padding; `rgba` holds red first.
vorelin::Result<std::string> encode_png_base64(const uint8_t* rgba, size_t length, uint32_t w, uint32_t h);

// A captured frame (BGRA, blue first) as a PNG file in standard base64 with
// padding, made for speed: 8-bit RGB when every pixel's alpha is 255 (as the
// capture paths give), RGBA otherwise, so the pixels read back are the
// frame's; rows without a filter in one IDAT chunk; the fastest deflate, or
// stored blocks when a sample of the rows shows the frame will not compress.
vorelin::Result<std::string> encode_frame_png_base64(const uint8_t* bgra, size_t length, uint32_t w, uint32_t h);
// The same PNG file as bytes.
vorelin::Result<std::string> encode_frame_png(const uint8_t* bgra, size_t length, uint32_t w, uint32_t h);

// Whether deflating these bytes would shrink them by less than a tenth,
// judged on a sample of at most kCompressSample bytes taken from up to eight
// places spread over them.
constexpr size_t kCompressSample = 32 * 1024;
bool looks_incompressible(const uint8_t* bytes, size_t length);


}  // namespace capture
