/*
 * Copies argv from index 1, so an argc of 0 gives none.
 */
#include "core/command_line.h"

namespace core {

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace core
