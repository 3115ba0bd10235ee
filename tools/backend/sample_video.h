// A short test video made on the fly, so the backend ships no media file.
#pragma once

#include <string>

namespace backend {

// An AVI file of uncompressed I420 frames: 256 x 144, 10 frames a second,
// 3 seconds of a dark blue-to-violet sky with a gold disc crossing it.
// The same bytes on every call.
std::string SampleVideo();

}  // namespace backend
