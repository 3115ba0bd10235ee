// The vocabulary every engine layer shares.
#pragma once

#include "core/engine/model/dialer.h"
#include "core/engine/model/logger.h"
#include "core/engine/model/packet.h"
#include "core/engine/model/state.h"
#include "core/engine/model/tracer.h"
#include "core/engine/model/tunnelinfo.h"
