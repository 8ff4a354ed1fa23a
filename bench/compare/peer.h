// The seam between the comparison workloads and the servers they measure.
//
// A Peer stands for one server (or, for the raw baseline, the kernel's
// loopback path) and makes writers and readers. Updates are named by a
// namespace ("w1"), a container number and an attribute number; each peer
// maps them to its own keys (kova: path "w1.c12", name "a7"; MQTT: topic
// "w1/c12/a7"; the key-value store: hash "w1:c12", field "a7"). Values are
// 8 bytes: the writer's steady-clock time of sending.
//
// A Writer and a Reader are each used by one thread; different ones may run
// on different threads at once. A Reader is registered (subscribed) with its
// server when NewReader returns, so every update written afterwards reaches
// it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kova_compare {

// Receives what a Reader delivers. `has_value` is false for peers whose
// notification does not carry the value (the key-value store's keyspace
// events); the workload then matches the n-th delivery to the n-th write.
class UpdateSink {
 public:
  virtual ~UpdateSink() = default;
  virtual void Update(bool has_value, uint64_t value) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Queues one update; false (see Error) when the connection failed.
  virtual bool Set(const char* ns, uint32_t container, uint32_t attribute, uint64_t value) = 0;
  // Sends what is queued now, without waiting for the server.
  virtual bool Flush() = 0;
  // Sends everything still queued and disconnects.
  virtual bool Close() = 0;
  virtual std::string Error() const = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Waits up to `timeout_ms` for input and passes each update of the
  // reader's namespace to `sink`. The number delivered, or -1 when the
  // connection failed (see Error).
  virtual int64_t Poll(int timeout_ms, UpdateSink& sink) = 0;
  virtual std::string Error() const = 0;
};

class Peer {
 public:
  virtual ~Peer() = default;
  virtual std::string Name() const = 0;
  // Null with `error` set on failure.
  virtual std::unique_ptr<Writer> NewWriter(std::string& error) = 0;
  // A reader of every later update under `ns`. With `with_state` it first
  // receives every attribute the server holds under `ns` (kova's replay,
  // MQTT's retained messages, a scan of the key-value store).
  virtual std::unique_ptr<Reader> NewReader(const char* ns, bool with_state, std::string& error) = 0;
  // False when the peer keeps no state (the raw socket baseline).
  virtual bool HasState() const { return true; }
};

// Small helpers for the peers: decimal text of `n` appended to `out`.
void AppendNumber(std::string& out, uint32_t n);

// Writers connect to the first address (a socket path, or host and port),
// readers to the second; a reader of kova sees the data under
// `reader_prefix` (where the last daemon of a chain places it).
std::unique_ptr<Peer> NewKovaPeer(const std::string& socket, const std::string& host, uint16_t port,
                                  const std::string& reader_socket, const std::string& reader_host,
                                  uint16_t reader_port, const std::string& reader_prefix);
// kova spoken over a blocking socket by the caller's own thread (no client
// library thread in between); writers and readers on the same daemon.
std::unique_ptr<Peer> NewKovaWirePeer(const std::string& socket, const std::string& host, uint16_t port);
std::unique_ptr<Peer> NewRawPeer(bool tcp, bool bulk);
#ifdef KOVA_COMPARE_MQTT
std::unique_ptr<Peer> NewMqttPeer(const std::string& host, uint16_t port, const std::string& reader_host,
                                  uint16_t reader_port);
#endif
#ifdef KOVA_COMPARE_REDIS
std::unique_ptr<Peer> NewRedisPeer(const std::string& host, uint16_t port);
#endif

}  // namespace kova_compare
