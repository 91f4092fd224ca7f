// The frozen frame of the capture overlay, served over the "zqfreeze" scheme.
#pragma once

#include <string>

#include "common/slot.h"
#include "host/host.h"

namespace capture {

// The frozen-frame BMP: written when the capture overlay opens, read by
// serve_freeze_frame.
inline vorelin::Slot<std::string> frozen_screen;

// Answers every "zqfreeze" request with the current frame (the path is not
// looked at): 200 "image/bmp" with any origin allowed, or 404 with an empty
// body while no frame is held. The frame stays in the slot.
host::SchemeResponse serve_freeze_frame(const std::string& uri);

}  // namespace capture
