// The frame reader and writer over a pipe connection, for the control server and its clients.
#pragma once

#include "platform/pipe/stream.h"

namespace quilo::service {

using PipeStream = pipe::ConnectionStream;

}  // namespace quilo::service
