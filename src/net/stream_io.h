// Reads and writes on the TCP and TLS streams behind one plain function each.
// Every composed operation run over a stream (a WebSocket read, an HTTP answer,
// a closing handshake...) would otherwise compile the stream's own read or
// write operation again for its own handler and buffer types: with the
// timeouts of Beast's TCP stream and the record layer of TLS that made each
// file using them several times dearer to build. Here the handler is
// type-erased and the buffers cut down to what the streams use anyway (a TLS
// read fills the first non-empty buffer and a TLS write is coalesced from the
// first pieces into one record; a TCP read or write takes fewer bytes than it
// was offered when it must), so that those operations exist once, in
// stream_io.cpp. The cost is one small allocation per read or write, next to a
// system call. Internal to vx_net.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace vx::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A read's or write's completion handler of any type, run on the executor the
// original one is associated with. (Asio's own any_completion_handler cannot be
// posted in Boost 1.81: its executor refuses the property that posting asks for.)
class IoHandler {
 public:
  using executor_type = asio::any_io_executor;

  template <class Handler>
  IoHandler(Handler handler, const asio::any_io_executor& fallback)
      : executor_(asio::get_associated_executor(handler, fallback)),
        held_(std::make_unique<Held<Handler>>(std::move(handler))) {}

  executor_type get_executor() const noexcept { return executor_; }

  void operator()(boost::system::error_code ec, std::size_t bytes) {
    auto held = std::move(held_);
    held->run(ec, bytes);
  }

 private:
  struct Call {
    virtual ~Call() = default;
    virtual void run(boost::system::error_code ec, std::size_t bytes) = 0;
  };
  template <class Handler>
  struct Held final : Call {
    explicit Held(Handler h) : handler(std::move(h)) {}
    void run(boost::system::error_code ec, std::size_t bytes) override {
      std::move(handler)(ec, bytes);
    }
    Handler handler;
  };

  asio::any_io_executor executor_;
  std::unique_ptr<Call> held_;
};

// The pieces of one write: the first ones of what the caller gave, the rest
// empty.
using WritePieces = std::array<asio::const_buffer, 8>;

void readSome(beast::tcp_stream& stream, asio::mutable_buffer into, IoHandler handler);
void readSome(TlsStream& stream, asio::mutable_buffer into, IoHandler handler);
void writeSome(beast::tcp_stream& stream, const WritePieces& from, IoHandler handler);
void writeSome(TlsStream& stream, const WritePieces& from, IoHandler handler);

// The first non-empty buffer of `buffers` (an empty one when there is none).
template <class Buffers>
asio::mutable_buffer firstBuffer(const Buffers& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    asio::mutable_buffer b(*it);
    if (b.size() > 0) return b;
  }
  return {};
}

// async_read_some on `stream` for any buffers and completion token.
template <class Stream, class Buffers, class Token>
auto asyncReadSome(Stream& stream, const Buffers& buffers, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&stream](auto handler, asio::mutable_buffer into) {
        readSome(stream, into, IoHandler(std::move(handler), stream.get_executor()));
      },
      token, firstBuffer(buffers));
}

// async_write_some on `stream` for any buffers and completion token.
template <class Stream, class Buffers, class Token>
auto asyncWriteSome(Stream& stream, const Buffers& buffers, Token&& token) {
  WritePieces pieces{};
  size_t n = 0;
  for (auto it = asio::buffer_sequence_begin(buffers);
       it != asio::buffer_sequence_end(buffers) && n < pieces.size(); ++it) {
    asio::const_buffer b(*it);
    if (b.size() > 0) pieces[n++] = b;
  }
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&stream](auto handler, const WritePieces& from) {
        writeSome(stream, from, IoHandler(std::move(handler), stream.get_executor()));
      },
      token, pieces);
}

}  // namespace vx::net::detail
