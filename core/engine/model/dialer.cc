#include "core/engine/model/dialer.h"

namespace engine::model {

const Error ErrNetTimeout = Error::NewError("i/o timeout");
const Error ErrNetClosed = Error::NewError("use of closed network connection");

}  // namespace engine::model
