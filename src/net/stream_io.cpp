// The one instance of each stream's read and write operations (see stream_io.h).
#include "net/stream_io.h"

namespace vx::net::detail {

void readSome(beast::tcp_stream& stream, asio::mutable_buffer into, IoHandler handler) {
  stream.async_read_some(into, std::move(handler));
}

void readSome(TlsStream& stream, asio::mutable_buffer into, IoHandler handler) {
  stream.async_read_some(into, std::move(handler));
}

void writeSome(beast::tcp_stream& stream, const WritePieces& from, IoHandler handler) {
  stream.async_write_some(from, std::move(handler));
}

void writeSome(TlsStream& stream, const WritePieces& from, IoHandler handler) {
  stream.async_write_some(from, std::move(handler));
}

}  // namespace vx::net::detail
