// The kova peer: sources and viewers of a kovad through the framework's IPC
// client, over its Unix socket or loopback TCP.
#include <array>
#include <charconv>
#include <vector>

#include "bench/compare/kova_update.h"
#include "bench/compare/peer.h"
#include "bench/load/flow.h"
#include "kovacore/packets.h"
#include "system/kiv_ipc_client.h"
#include "system/kova_endpoints.h"

namespace kova_compare {

// Sends updates into a kovad over source connections and gets them back over viewer connections,
// using the framework's IPC client for both. NewKovaPeer builds one endpoint for writers and one
// for readers, and KovaPeer gives each writer or reader a client of its own, so they share no
// connection. A writer formats the update in its KovaUpdate, hands it to the client and pushes it
// out on Flush. A reader filters received packets by path prefix and passes their timestamps to
// the sink. Start must succeed before Set or Poll is used.
void AppendNumber(std::string& out, uint32_t n) {
  // The largest uint32_t, 4294967295, has 10 digits, so to_chars cannot run out of room. It writes
  // no terminator, which is why the append goes by `end`.
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

namespace {

kivIpcClientOptions ClientOptions() {
  kivIpcClientOptions options;
  options.idle_timeout_ms = 120000;
  options.heartbeat_ms = 0;
  return options;
}

class KovaWriter final : public Writer {
 public:
  KovaWriter() : client_(ClientOptions()) {}

  bool Start(const kova_load::Endpoint& endpoint, std::string& error) {
    return update_.Init(error) && kova_load::Connect(client_, endpoint, kKovaSourceEndpoint, error);
  }

  bool Set(const char* ns, uint32_t container, uint32_t attribute, uint64_t value) override {
    update_.Set(ns, container, attribute, value);
    return kovaSendSetAttribute(client_, update_.path(), update_.name(), update_.value());
  }
  bool Flush() override { return client_.Flush(); }
  bool Close() override {
    // The result is that of the Flush; the client is closed even when the Flush failed.
    const bool ok = client_.Flush();
    client_.Close();
    return ok;
  }
  std::string Error() const override { return client_.GetError().Describe().str(); }

 private:
  kivIpcClient client_;
  KovaUpdate update_;
};

class KovaReader final : public Reader {
 public:
  // An empty prefix and namespace "w1" give "w1."; the final dot matters, because "w1" alone also
  // begins "w10.c3".
  KovaReader(const std::string& prefix, const char* ns)
      : client_(ClientOptions()), prefix_(prefix + ns + ".") {}

  bool Start(const kova_load::Endpoint& endpoint, std::string& error) {
    return kova_load::Connect(client_, endpoint, kKovaViewerEndpoint, error);
  }

  int64_t Poll(int timeout_ms, UpdateSink& sink) override {
    int64_t delivered = 0;
    size_t count = 0;
    // Wait for the first packets, then take what has already arrived.
    for (int wait = timeout_ms;; wait = 0) {
      const kivIpcReceiveStatus status = client_.ReceiveBatch(wait, batch_, count);
      if (status == kivIpcReceiveStatus::kTimeout) return delivered;
      if (status == kivIpcReceiveStatus::kClosed) return -1;
      for (size_t i = 0; i < count; ++i) {
        uint64_t value = 0;
        if (batch_[i].number == static_cast<uint32>(kovaViewerPacket::SetAttribute) &&
            kova_load::LoadTimestamp(batch_[i].data, prefix_, value)) {
          sink.Update(true, value);
          ++delivered;
        }
      }
      if (delivered >= 4096) return delivered;
    }
  }
  std::string Error() const override { return client_.GetError().Describe().str(); }

 private:
  kivIpcClient client_;
  std::string prefix_;
  std::array<kivIpcPacket, 256> batch_;
};

class KovaPeer final : public Peer {
 public:
  KovaPeer(kova_load::Endpoint writers, kova_load::Endpoint readers, std::string reader_prefix)
      : endpoint_(std::move(writers)), readers_(std::move(readers)), reader_prefix_(std::move(reader_prefix)) {}
  std::string Name() const override { return endpoint_.host.empty() ? "kova (unix)" : "kova (tcp)"; }

  std::unique_ptr<Writer> NewWriter(std::string& error) override {
    auto w = std::make_unique<KovaWriter>();
    if (!w->Start(endpoint_, error)) return nullptr;
    return w;
  }
  // A viewer always receives the whole cache first; the replay of `ns`
  // is the state, and without `with_state` `ns` is empty when it connects.
  std::unique_ptr<Reader> NewReader(const char* ns, bool, std::string& error) override {
    auto r = std::make_unique<KovaReader>(reader_prefix_, ns);
    if (!r->Start(readers_, error)) return nullptr;
    return r;
  }

 private:
  kova_load::Endpoint endpoint_;
  kova_load::Endpoint readers_;
  std::string reader_prefix_;
};

}  // namespace

std::unique_ptr<Peer> NewKovaPeer(const std::string& socket, const std::string& host, uint16_t port,
                                  const std::string& reader_socket, const std::string& reader_host,
                                  uint16_t reader_port, const std::string& reader_prefix) {
  kova_load::Endpoint writers{socket, host, port};
  // A reader socket path wins over a reader host: the host is blanked, and an empty host stands
  // for the Unix socket, as in Name. The writers' host is passed on as given.
  kova_load::Endpoint readers{reader_socket, reader_socket.empty() ? reader_host : "", reader_port};
  return std::make_unique<KovaPeer>(std::move(writers), std::move(readers), reader_prefix);
}

}  // namespace kova_compare
