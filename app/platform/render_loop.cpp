/*
 * Looks for rasteriser names anywhere in the string, case-sensitively, so "llvmpipe (256 bits)"
 * matches, while null or an empty name gives false.
 */
#include "app/platform/render_loop.h"

#include <array>
#include <cstring>

namespace render_loop {

bool isSoftwareRenderer(const char* renderer) {
  if (renderer == nullptr) return false;
  constexpr std::array<const char*, 4> kSoftware = {"llvmpipe", "softpipe", "Software Rasterizer",
                                                    "SWR"};
  for (const char* name : kSoftware) {
    if (std::strstr(renderer, name) != nullptr) return true;
  }
  return false;
}

}  // namespace render_loop
