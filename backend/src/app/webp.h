// WebP pictures for the pages: the web view encodes canvases only as PNG, so
// the pages hand PNG bytes here and store what comes back (blueprint
// thumbnails, compressed copies of dropped images). libwebp does the work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace app {

// libwebp's own default quality, used when none (or none in 0..1) is given.
inline constexpr float kDefaultWebpQuality = 75.0f;
// Larger pictures are refused before anything is decoded.
inline constexpr uint32_t kMaxWebpSide = 16383;
inline constexpr uint64_t kMaxWebpPixels = 40'000'000;

// Lossy WebP of 8-bit RGBA pixels (rows `stride` bytes apart); quality 0..100.
vorelin::Result<std::string> encode_webp_rgba(const uint8_t* rgba, uint32_t width, uint32_t height, uint32_t stride,
                                              float quality);
// A quality as the web platform counts it (0..1) in libwebp's 0..100; the
// default when absent or out of range.
float webp_quality_percent(const std::optional<double>& quality);
// A PNG file's bytes as lossy WebP bytes.
vorelin::Result<std::string> png_to_webp(std::string_view png, float quality);

// Command: `data` is a PNG in Base64, `quality` 0..1 as the web platform
// counts it (libwebp's default when absent or out of range); answers the
// WebP bytes in Base64.
vorelin::Result<std::string> zq_encode_webp(const std::string& data, const std::optional<double>& quality);
// Command: `data` is width × height 8-bit RGBA pixels in Base64 (a canvas's
// image data, rows without padding), `quality` as above; answers the WebP
// bytes in Base64. Spares the page the canvas's slow PNG encoding.
vorelin::Result<std::string> zq_encode_webp_rgba(const std::string& data, uint32_t width, uint32_t height,
                                                 const std::optional<double>& quality);

}  // namespace app
