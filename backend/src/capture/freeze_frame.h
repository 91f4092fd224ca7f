// Frozen pictures of the screen, served over the "zqfreeze" scheme: the
// capture overlay's frozen frame and the drag-out overlay's backdrop.
#pragma once

#include <cstdint>
#include <string>

#include "common/slot.h"
#include "host/host.h"

namespace capture {

// The frozen-frame BMP: written when the capture overlay opens, read by
// serve_freeze_frame.
inline vorelin::Slot<std::string> frozen_screen;

// The drag-out overlay's backdrop PNG: the picture of its monitor taken at
// the start of each drag-out, painted beneath the cards. A PNG of a desktop
// is a fraction of the BMP's 8 MB and reaches the page far sooner. Written and cleared
// by the drag-out's start, read by serve_freeze_frame.
inline vorelin::Slot<std::string> ghost_backdrop;
// The path under which the backdrop is served (any query is ignored).
inline constexpr const char* kGhostBackdropPath = "/ghost-backdrop.png";

// A w x h BGRA picture (rows top to bottom) as a 32-bit BMP file, top-down.
std::string bgra_to_bmp(const uint8_t* bgra, uint32_t w, uint32_t h);

// Answers a "zqfreeze" request: kGhostBackdropPath gives the drag-out
// backdrop, every other path the capture overlay's frame. 200 with any
// origin allowed, "image/png" for a PNG file and "image/bmp" otherwise, or 404 with an empty body while no picture is
// held. The picture stays in its slot.
host::SchemeResponse serve_freeze_frame(const std::string& uri);

}  // namespace capture
