// ConnectionStream: the byte stream under one connection, server or client
// side, whatever carries it (plain TCP, TLS over TCP, a Unix-domain socket),
// so that each side's state machine is written once.
//
// Threading: a stream belongs to one connection and is used only on that
// connection's strand; every completion runs on that strand. Completions may
// run after Close (with an error); the caller's handler decides what that
// means.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/ssl/context.hpp>
#include <asio/strand.hpp>

#include "system/kiv_types.h"

namespace kiv::ipc {

using Strand = asio::strand<asio::io_context::executor_type>;
using IoCompletion = std::function<void(const std::error_code&, size_t)>;
using HandshakeCompletion = std::function<void(const std::error_code&)>;

class ConnectionStream {
 public:
  virtual ~ConnectionStream() = default;

  // TLS streams run the handshake (server or client side); plain streams
  // complete at once.
  virtual void AsyncHandshake(HandshakeCompletion done) = 0;
  // Why a handshake failed with `ec`, in words (for a TLS client: why the
  // server's certificate was not accepted, when that was the cause).
  virtual std::string HandshakeFailure(const std::error_code& ec) { return ec.message(); }
  // Reads at least one byte into [data, data + size).
  virtual void AsyncReadSome(uint8* data, size_t size, IoCompletion done) = 0;
  // Writes all of [data, data + size); the bytes must stay valid until done.
  virtual void AsyncWrite(const uint8* data, size_t size, IoCompletion done) = 0;
  // Ends the sending direction: the peer reads end-of-stream after what was
  // written, while this side can still read.
  virtual void ShutdownSend() = 0;
  // Closes the stream; pending operations complete with an error.
  virtual void Close() = 0;
  // The socket a plain stream may be written to directly (non-blocking,
  // while no asynchronous write is in flight), or -1 (TLS).
  virtual int DirectWriteHandle() { return -1; }
  // Plain streams: completes once the socket is readable (or has failed),
  // for an owner that reads it itself, non-blocking, through
  // DirectWriteHandle() instead of keeping a read in flight. Like Asio's
  // readiness waits, it may miss readiness that came before it was started.
  // Others complete with operation_not_supported.
  virtual void AsyncWaitReadable(HandshakeCompletion done);
};

std::unique_ptr<ConnectionStream> MakeTcpStream(asio::ip::tcp::socket socket, const Strand& strand);
std::unique_ptr<ConnectionStream> MakeTlsStream(asio::ip::tcp::socket socket, asio::ssl::context& tls,
                                                const Strand& strand);
// A TLS client stream: its handshake verifies the server's certificate chain
// against the CAs of `tls` and the certificate's name against `server_name`
// (a host name, or an IP address matched against the certificate's IP
// addresses). `tls` must outlive the stream.
std::unique_ptr<ConnectionStream> MakeTlsClientStream(asio::ip::tcp::socket socket, asio::ssl::context& tls,
                                                      const Strand& strand, const std::string& server_name);
std::unique_ptr<ConnectionStream> MakeUnixStream(asio::local::stream_protocol::socket socket,
                                                 const Strand& strand);

}  // namespace kiv::ipc
