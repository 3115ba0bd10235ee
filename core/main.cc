// velmoravpn-core: the tunnel core the app starts once per connection.
#include "core/session_runner.h"
#include "core/supervisor.h"

int main(int argc, char** argv) { return core::coreMain(argc, argv, core::runSession); }
