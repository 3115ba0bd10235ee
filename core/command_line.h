// The process's arguments after the program name, as UTF-8. On Windows the
// narrow argv of main() is in the system's code page and loses what it
// cannot hold (a configuration under a Chinese user name), so they are read
// from the wide command line there.
#pragma once

#include <string>
#include <vector>

namespace core {

std::vector<std::string> commandLineArgs(int argc, char** argv);

}  // namespace core
