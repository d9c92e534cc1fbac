// The control pipe's frames over a pipe connection, for the control server and its clients.
#pragma once

#include <string>
#include <string_view>

#include "base/frames.h"
#include "platform/pipe/stream.h"
#include "service/runtime/control.h"
#include "service/runtime/errors.h"

namespace quilo::runtime {

using PipeStream = pipe::ConnectionStream;

// Reads one control frame (a payload of 1 to 4096 bytes). Every fault (end of stream, transport
// error, bad length) is ErrCommandRejected; bytes after the frame are left in the stream.
inline base::Result<std::string> ReadControlFrame(base::ByteReader& reader) {
  return base::ReadFrame(reader, kControlFrameLimit, ErrCommandRejected);
}

// Writes one control frame. A payload that is empty or over 4096 bytes is ErrCommandRejected
// before anything is written; a transport fault is ErrConnectionUnavailable (close the
// connection: part of the frame may be out).
inline base::Error WriteControlFrame(base::ByteWriter& writer, std::string_view payload) {
  return base::WriteFrame(writer, payload, kControlFrameLimit, ErrCommandRejected,
                          ErrConnectionUnavailable);
}

}  // namespace quilo::runtime
