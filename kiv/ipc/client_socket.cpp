// ClientSocket: see client_socket.h.
#include "kiv/ipc/client_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kiv::ipc {
namespace {

// Connects a non-blocking descriptor and moves bytes over it, either directly or through OpenSSL.
// ConnectUnix and ConnectTcp first close any earlier connection, then wait out the pending connect
// in WaitFor, which polls up to a deadline. For TLS, PrepareTls builds the context before the name
// lookup, and StartTls runs the handshake over a custom BIO on the same descriptor. Read and Write
// choose their path by whether ssl_ is set, and Close releases the session, the context and the
// descriptor in that order.
std::string Errno(int err) { return std::strerror(err); }

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// closed peer; this one uses send(MSG_NOSIGNAL) so that a library never
// needs the process to ignore the signal.
int BioWrite(BIO* bio, const char* data, int size) {
  // StartTls stores the descriptor number itself in the data pointer, so the BIO owns nothing and
  // freeing it leaves the socket open.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    // This flag makes SSL_get_error report SSL_ERROR_WANT_WRITE instead of a failed call.
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int size) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(fd, data, static_cast<size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and needs a positive answer; nothing is buffered
// here, so there is nothing more to do.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kiv-socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
    }
    return m;
  }();
  return method;
}

std::string TlsReason(SSL* ssl, const char* what) {
  std::string reason = what;
  if (ssl != nullptr) {
    long verify = SSL_get_verify_result(ssl);
    // A failed certificate check explains more than the queued handshake error, so it is reported
    // first.
    if (verify != X509_V_OK) {
      reason += ": certificate verification failed: ";
      reason += X509_verify_cert_error_string(verify);
      ERR_clear_error();
      return reason;
    }
  }
  unsigned long e = ERR_get_error();
  // The error queue is preferred and errno is the fallback, which is why the handshake, Read and
  // Write zero errno beforehand.
  if (e != 0) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof(buffer));
    reason += ": ";
    reason += buffer;
  } else if (errno != 0) {
    reason += ": ";
    reason += Errno(errno);
  }
  ERR_clear_error();
  return reason;
}

bool IsIpLiteral(const char* host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host, &a4) == 1 || inet_pton(AF_INET6, host, &a6) == 1;
}

// Turns a timeout into a time on the MonotonicMs clock, or -1 for no limit: 5000 at clock 20000
// gives 25000.
int64 DeadlineAfter(uint32 timeout_ms) {
  return timeout_ms == 0 ? -1 : MonotonicMs() + timeout_ms;
}

}  // namespace

int64 MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ClientSocket::WaitFor(short events, int64 deadline_ms, std::string& reason) {
  for (;;) {
    int wait = -1;
    if (deadline_ms >= 0) {
      // Worked out anew on every turn, so a signal that interrupts poll does not restart the full
      // wait: with a deadline of 25000 and the clock at 21200, 3800 ms remain.
      int64 left = deadline_ms - MonotonicMs();
      if (left <= 0) {
        reason = "timed out";
        return false;
      }
      wait = static_cast<int>(left);
    }
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, wait);
    // Error and hang-up events end the wait too; the caller learns the outcome from its next call
    // on the socket.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      reason = Errno(errno);
      return false;
    }
  }
}

bool ClientSocket::ConnectUnix(const char* path, uint32 timeout_ms, std::string& reason) {
  Close();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero needs room as well, so with Linux's 108-byte sun_path the longest path is
  // 107 characters.
  if (path == nullptr || std::strlen(path) >= sizeof(addr.sun_path)) {
    reason = "socket path too long";
    return false;
  }
  std::strcpy(addr.sun_path, path);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    reason = Errno(errno);
    return false;
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return true;
  int err = errno;
  if (err == EINPROGRESS || err == EAGAIN) {
    if (WaitFor(POLLOUT, DeadlineAfter(timeout_ms), reason)) {
      socklen_t len = sizeof(err);
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return true;
      reason = Errno(err);
    }
  } else {
    reason = Errno(err);
  }
  Close();
  return false;
}

bool ClientSocket::ConnectTcp(const char* host, uint16 port, uint32 timeout_ms,
                              const TlsSettings& tls, std::string& reason) {
  Close();
  // The CA file is checked before anything goes out on the network.
  if (tls.enabled && !PrepareTls(tls, reason)) {
    Close();
    return false;
  }
  // Taken before the name lookup, so the lookup, the address attempts and the handshake draw on
  // one time budget.
  int64 deadline = DeadlineAfter(timeout_ms);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host, service.c_str(), &hints, &found);
  if (rc != 0) {
    reason = rc == EAI_SYSTEM ? Errno(errno) : gai_strerror(rc);
    return false;
  }
  // Stands if the list is empty; otherwise the last address to fail leaves its reason here.
  reason = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd_ = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd_ < 0) {
      reason = Errno(errno);
      continue;
    }
    bool ok = ::connect(fd_, ai->ai_addr, ai->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      if (WaitFor(POLLOUT, deadline, reason)) {
        int err = 0;
        socklen_t len = sizeof(err);
        // Writability says that the connect has ended, and SO_ERROR says how.
        ok = ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        if (!ok) reason = Errno(err);
      }
    } else if (!ok) {
      reason = Errno(errno);
    }
    if (ok) break;
    ::close(fd_);
    // Back to -1, so that the check after the loop can tell that no address worked.
    fd_ = -1;
  }
  ::freeaddrinfo(found);
  if (fd_ < 0) {
    Close();
    return false;
  }
  // TCP_NODELAY sends small writes at once instead of holding them back to be merged; keepalive
  // lets the kernel notice a vanished peer.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  if (!tls.enabled) return true;
  int64 left = deadline < 0 ? 0 : deadline - MonotonicMs();
  // StartTls takes 0 as no limit, so a spent deadline must not reach it as 0: with 5000 ms allowed
  // and 5003 gone, left is -3 and becomes 1.
  if (deadline >= 0 && left <= 0) left = 1;
  if (StartTls(host, static_cast<uint32>(left), tls, reason)) return true;
  Close();
  return false;
}

bool ClientSocket::PrepareTls(const TlsSettings& tls, std::string& reason) {
  ERR_clear_error();
  // On a later failure ctx_ stays set, and ConnectTcp frees it through Close.
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr || SocketBioMethod() == nullptr) {
    reason = TlsReason(nullptr, "TLS set-up failed");
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // With this mode the client's handshake fails if the certificate chain or the name set in
  // StartTls does not verify.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  bool loaded = tls.ca_file.empty()
                    ? SSL_CTX_set_default_verify_paths(ctx_) == 1
                    : SSL_CTX_load_verify_locations(ctx_, tls.ca_file.c_str(), nullptr) == 1;
  if (!loaded) {
    reason = TlsReason(nullptr, ("cannot load CA file '" + tls.ca_file + "'").c_str());
    return false;
  }
  return true;
}

bool ClientSocket::StartTls(const char* host, uint32 timeout_ms, const TlsSettings& tls,
                            std::string& reason) {
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) {
    reason = TlsReason(nullptr, "TLS set-up failed");
    return false;
  }
  const std::string name = tls.server_name.empty() ? std::string(host) : tls.server_name;
  // An IP address is matched against the certificate's IP entries and is not sent as SNI, which
  // carries host names.
  if (IsIpLiteral(name.c_str())) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    // A wildcard must fill a whole label: "*" can match, "a*" cannot.
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl_, name.c_str());
  }
  BIO* bio = BIO_new(SocketBioMethod());
  if (bio == nullptr) {
    reason = TlsReason(nullptr, "TLS set-up failed");
    return false;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  // The session takes over the single reference although the BIO serves both directions, so
  // SSL_free releases it and it must not be freed here.
  SSL_set_bio(ssl_, bio, bio);
  int64 deadline = DeadlineAfter(timeout_ms);
  for (;;) {
    errno = 0;
    int rc = SSL_connect(ssl_);
    if (rc == 1) return true;
    int err = SSL_get_error(ssl_, rc);
    // The handshake alternates between sending and receiving, so OpenSSL's answer decides what to
    // poll for; 0 marks a real failure.
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) {
      reason = TlsReason(ssl_, "TLS handshake failed");
      return false;
    }
    if (!WaitFor(events, deadline, reason)) {
      reason = "TLS handshake " + reason;
      return false;
    }
  }
}

ClientSocket::Io ClientSocket::Read(void* data, size_t size, size_t& done, short& events,
                                    std::string& reason) {
  done = 0;
  if (fd_ < 0) {
    reason = "not connected";
    return Io::kError;
  }
  if (ssl_ == nullptr) {
    for (;;) {
      ssize_t n = ::recv(fd_, data, size, 0);
      if (n > 0) {
        done = static_cast<size_t>(n);
        return Io::kDone;
      }
      // A zero size would also return 0 and look like the peer's close, so size must be at least
      // 1.
      if (n == 0) return Io::kClosed;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        events = POLLIN;
        return Io::kWouldBlock;
      }
      reason = Errno(errno);
      return Io::kError;
    }
  }
  // SSL_get_error also looks at this thread's error queue, where entries left by earlier calls
  // would distort its answer.
  ERR_clear_error();
  errno = 0;
  if (SSL_read_ex(ssl_, data, size, &done) == 1) return Io::kDone;
  int err = SSL_get_error(ssl_, 0);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    // The events follow OpenSSL's need and not the direction of the call, since a TLS read may
    // have to send first.
    events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    return Io::kWouldBlock;
  }
  if (err == SSL_ERROR_ZERO_RETURN) return Io::kClosed;
  // An end of stream without close_notify can show up as a system error with no cause recorded,
  // and counts as closed too.
  if (err == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0) return Io::kClosed;
  reason = TlsReason(nullptr, "TLS read failed");
  return Io::kError;
}

ClientSocket::Io ClientSocket::Write(const void* data, size_t size, size_t& done, short& events,
                                     std::string& reason) {
  done = 0;
  if (fd_ < 0) {
    reason = "not connected";
    return Io::kError;
  }
  if (ssl_ == nullptr) {
    for (;;) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n >= 0) {
        done = static_cast<size_t>(n);
        return Io::kDone;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        events = POLLOUT;
        return Io::kWouldBlock;
      }
      reason = Errno(errno);
      return Io::kError;
    }
  }
  ERR_clear_error();
  errno = 0;
  // No partial-write or moving-buffer mode is set, so kDone means that the whole size was taken,
  // and after kWouldBlock the call must be repeated with the same buffer and size. The plain path
  // may take just a part.
  if (SSL_write_ex(ssl_, data, size, &done) == 1) return Io::kDone;
  int err = SSL_get_error(ssl_, 0);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    return Io::kWouldBlock;
  }
  reason = TlsReason(nullptr, "TLS write failed");
  return Io::kError;
}

// Works from any half-built state and may be repeated, because each handle is tested and then
// reset.
void ClientSocket::Close() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);  // one non-blocking attempt; the answer is not awaited
    // Frees the BIO too; the descriptor had to stay open until now for SSL_shutdown to send on it.
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }
  if (ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace kiv::ipc
