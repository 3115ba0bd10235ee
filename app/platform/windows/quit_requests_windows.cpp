#include "app/platform/quit_requests.h"

namespace quit_requests {

// A windowed program gets no console signals; Qt already turns the end of the
// session into a normal quit.
void install(QCoreApplication*) {}

}  // namespace quit_requests
