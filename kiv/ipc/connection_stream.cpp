// The three ConnectionStream carriers over Asio sockets.
#include "kiv/ipc/connection_stream.h"

#include <asio/bind_executor.hpp>
#include <asio/read.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

namespace kiv::ipc {
namespace {

// A plain socket: TCP or Unix.
template <typename Socket>
class PlainStream final : public ConnectionStream {
 public:
  PlainStream(Socket socket, const Strand& strand) : socket_(std::move(socket)), strand_(strand) {}

  void AsyncHandshake(HandshakeCompletion done) override {
    asio::post(strand_, [done = std::move(done)] { done(std::error_code()); });
  }
  void AsyncReadSome(uint8* data, size_t size, IoCompletion done) override {
    socket_.async_read_some(asio::buffer(data, size), asio::bind_executor(strand_, std::move(done)));
  }
  void AsyncWrite(const uint8* data, size_t size, IoCompletion done) override {
    asio::async_write(socket_, asio::buffer(data, size), asio::bind_executor(strand_, std::move(done)));
  }
  int DirectWriteHandle() override { return socket_.native_handle(); }
  void ShutdownSend() override {
    std::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
  }
  void Close() override {
    std::error_code ignored;
    socket_.close(ignored);
  }

 private:
  Socket socket_;
  Strand strand_;
};

class TlsStream final : public ConnectionStream {
 public:
  TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& tls, const Strand& strand)
      : stream_(std::move(socket), tls), strand_(strand) {}

  void AsyncHandshake(HandshakeCompletion done) override {
    stream_.async_handshake(asio::ssl::stream_base::server, asio::bind_executor(strand_, std::move(done)));
  }
  void AsyncReadSome(uint8* data, size_t size, IoCompletion done) override {
    stream_.async_read_some(asio::buffer(data, size), asio::bind_executor(strand_, std::move(done)));
  }
  void AsyncWrite(const uint8* data, size_t size, IoCompletion done) override {
    asio::async_write(stream_, asio::buffer(data, size), asio::bind_executor(strand_, std::move(done)));
  }
  // No close_notify exchange: the frames themselves say when a conversation
  // ends, and a peer that stopped reading must not hold the close up.
  void ShutdownSend() override {
    std::error_code ignored;
    stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  void Close() override {
    std::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

 private:
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  Strand strand_;
};

}  // namespace

std::unique_ptr<ConnectionStream> MakeTcpStream(asio::ip::tcp::socket socket, const Strand& strand) {
  return std::make_unique<PlainStream<asio::ip::tcp::socket>>(std::move(socket), strand);
}

std::unique_ptr<ConnectionStream> MakeTlsStream(asio::ip::tcp::socket socket, asio::ssl::context& tls,
                                                const Strand& strand) {
  return std::make_unique<TlsStream>(std::move(socket), tls, strand);
}

std::unique_ptr<ConnectionStream> MakeUnixStream(asio::local::stream_protocol::socket socket,
                                                 const Strand& strand) {
  return std::make_unique<PlainStream<asio::local::stream_protocol::socket>>(std::move(socket), strand);
}

}  // namespace kiv::ipc
