// The three ConnectionStream carriers over Asio sockets.
#include "kiv/ipc/connection_stream.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/bind_executor.hpp>
#include <asio/ip/address.hpp>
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
    // There is nothing to negotiate, so a default error_code reports success. It is posted, so
    // `done` runs later on the strand and not inside this call, just as a real handshake would
    // complete.
    asio::post(strand_, [done = std::move(done)] { done(std::error_code()); });
  }
  void AsyncReadSome(uint8* data, size_t size, IoCompletion done) override {
    // Completes as soon as some bytes are there, perhaps fewer than `size`. The buffer is only
    // referenced, so `data` must stay valid until `done` runs.
    socket_.async_read_some(asio::buffer(data, size), asio::bind_executor(strand_, std::move(done)));
  }
  void AsyncWrite(const uint8* data, size_t size, IoCompletion done) override {
    // Unlike the read, this repeats partial writes until all `size` bytes are out or an error
    // occurs. A second write begun before `done` could mix its bytes into this one.
    asio::async_write(socket_, asio::buffer(data, size), asio::bind_executor(strand_, std::move(done)));
  }
  // The descriptor stays owned by `socket_`: the caller must not close it, nor use it after
  // Close().
  int DirectWriteHandle() override { return socket_.native_handle(); }
  void AsyncWaitReadable(HandshakeCompletion done) override {
    // Waits without consuming bytes. The end of the stream also counts as readable, so only the
    // next read tells data from a close.
    socket_.async_wait(Socket::wait_read, asio::bind_executor(strand_, std::move(done)));
  }
  void ShutdownSend() override {
    std::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
  }
  void Close() override {
    std::error_code ignored;
    // Pending operations are cancelled, but their handlers still run later on the strand with an
    // error, so what they use must outlive this call.
    socket_.close(ignored);
  }

 private:
  Socket socket_;
  Strand strand_;
};

// TLS over TCP for either side of the handshake. One TLS read may have to write and the reverse,
// so both directions share the SSL state and their handlers must stay on one strand.
class TlsStream final : public ConnectionStream {
 public:
  TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& tls, const Strand& strand,
            asio::ssl::stream_base::handshake_type side = asio::ssl::stream_base::server)
      : stream_(std::move(socket), tls), strand_(strand), side_(side) {}

  // Client side: SNI for a host name, and the name (or address) the
  // certificate must carry, checked by OpenSSL during the handshake.
  bool ExpectServerName(const std::string& name) {
    SSL* ssl = stream_.native_handle();
    asio::error_code ec;
    // Parsing serves only as the test: `localhost` sets `ec` and is taken as a host name, while a
    // literal IP address leaves it clear and is matched as an address, without SNI, which carries
    // host names only.
    asio::ip::make_address(name, ec);
    if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    SSL_set_tlsext_host_name(ssl, name.c_str());
    // `*.example.com` may still match a host, but `w*.example.com` may not.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, name.c_str()) == 1;
  }

  void AsyncHandshake(HandshakeCompletion done) override {
    stream_.async_handshake(side_, asio::bind_executor(strand_, std::move(done)));
  }
  std::string HandshakeFailure(const std::error_code& ec) override {
    const long verify = SSL_get_verify_result(stream_.native_handle());
    // The verify result names the precise cause where `ec` holds just a general handshake error.
    // It is also X509_V_OK when no certificate was received, and then `ec` has to explain the
    // failure.
    if (side_ == asio::ssl::stream_base::client && verify != X509_V_OK) {
      return std::string("certificate verification failed: ") + X509_verify_cert_error_string(verify);
    }
    return ec.message();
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
  asio::ssl::stream_base::handshake_type side_;
};

}  // namespace

// The default for carriers that cannot wait, TlsStream among them: there, decrypted bytes may be
// ready while the socket itself is not readable. `done` runs inside this call, before it returns,
// so the caller must be ready for that.
void ConnectionStream::AsyncWaitReadable(HandshakeCompletion done) {
  done(asio::error::operation_not_supported);
}

std::unique_ptr<ConnectionStream> MakeTcpStream(asio::ip::tcp::socket socket, const Strand& strand) {
  return std::make_unique<PlainStream<asio::ip::tcp::socket>>(std::move(socket), strand);
}

std::unique_ptr<ConnectionStream> MakeTlsStream(asio::ip::tcp::socket socket, asio::ssl::context& tls,
                                                const Strand& strand) {
  return std::make_unique<TlsStream>(std::move(socket), tls, strand);
}

std::unique_ptr<ConnectionStream> MakeTlsClientStream(asio::ip::tcp::socket socket, asio::ssl::context& tls,
                                                      const Strand& strand, const std::string& server_name) {
  auto stream = std::make_unique<TlsStream>(std::move(socket), tls, strand, asio::ssl::stream_base::client);
  // The name must be set before the handshake starts. On failure the caller gets null, and the
  // socket, already moved into the stream, is closed with it.
  if (!stream->ExpectServerName(server_name)) return nullptr;
  return stream;
}

std::unique_ptr<ConnectionStream> MakeUnixStream(asio::local::stream_protocol::socket socket,
                                                 const Strand& strand) {
  return std::make_unique<PlainStream<asio::local::stream_protocol::socket>>(std::move(socket), strand);
}

}  // namespace kiv::ipc
