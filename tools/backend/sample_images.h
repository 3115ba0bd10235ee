// Pictures for the reference backend's recommended apps: logos and portrait
// screenshots painted on request (no image files in the repository), so the
// apps screen and its gallery have something real to download and cache.
//
//   GET /media/apps/<name>-logo.png   128 x 128, a rounded square
//   GET /media/apps/<name>-<n>.png    360 x 640, n = 1..9, a phone screen
//
// <name> is lower-case letters; it picks the colours. Anything else is 404.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>

namespace backend {

void MountSampleImages(httplib::Server& server);

// A PNG of `width` x `height` RGBA pixels (row by row), for tests too.
std::string EncodePng(int width, int height, const std::string& rgba);

}  // namespace backend
