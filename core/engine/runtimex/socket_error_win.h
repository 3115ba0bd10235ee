// Winsock error texts worded as Linux words them (strerror), so an error
// reads the same on both systems and whatever the language of Windows; other
// codes get the system's message. Windows only.
#pragma once

#include <string>

namespace engine::runtimex {

std::string SocketErrorText(int wsaError);

}  // namespace engine::runtimex
