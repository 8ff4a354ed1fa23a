// The MQTT peer, through libmosquitto's ordinary non-threaded API: the
// writer publishes each update as a retained QoS 0 message on topic
// "ns/cN/aM" with the 8-byte value as payload; a reader subscribes to "ns/#"
// and so also receives the retained state when it subscribes.
#include <mosquitto.h>

#include <chrono>
#include <cstring>

#include "bench/compare/peer.h"

namespace kova_compare {
namespace {

// Drives libmosquitto from the calling thread: nothing is sent or received in the background, so
// progress depends on the loop calls made here. Connection wraps one client, and its callbacks
// turn broker answers into flags that LoopUntil waits for. MqttWriter publishes retained messages
// and runs the loop now and then; MqttReader lends its sink to the Connection during Poll, where
// OnMessage delivers to it. Start must succeed before the other calls. The library is set up and
// torn down with MqttPeer, so writers and readers have to be destroyed before it.
std::string MosquittoError(int rc) { return mosquitto_strerror(rc); }

// One client connection, driven by mosquitto_loop on the calling thread.
class Connection {
 public:
  Connection() {
    // The callbacks get `this` back as their user pointer, so a Connection has to stay at its
    // address. With no client id given, the library makes one up, which it allows only with a
    // clean session (true).
    mosq_ = mosquitto_new(nullptr, true, this);
    // A constructor cannot return an error; Connect finds the null handle and reports it.
    if (mosq_ == nullptr) return;
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
      static_cast<Connection*>(self)->connected_ = rc == 0 ? 1 : -1;
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<Connection*>(self)->subscribed_ = true;
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<Connection*>(self)->OnMessage(m);
    });
  }
  ~Connection() {
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  }

  bool Connect(const std::string& host, uint16_t port, std::string& error) {
    if (mosq_ == nullptr) {
      error = "mosquitto_new failed";
      return false;
    }
    int rc = mosquitto_connect(mosq_, host.c_str(), port, 600);
    // mosquitto_connect returns before the broker has answered; the answer comes through the loop
    // and sets connected_.
    if (rc == MOSQ_ERR_SUCCESS) rc = LoopUntil([this] { return connected_ != 0; });
    // Two kinds of failure meet here: the library's own, with its text, and a loop that ended well
    // although the callback stored -1, reported as "refused".
    if (rc != MOSQ_ERR_SUCCESS || connected_ != 1) {
      error = "MQTT connect: " + (rc != MOSQ_ERR_SUCCESS ? MosquittoError(rc) : std::string("refused"));
      return false;
    }
    return true;
  }

  bool Subscribe(const std::string& topic, std::string& error) {
    int rc = mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 0);
    // Waiting for the broker's acknowledgement is what makes the reader registered by the time
    // NewReader returns.
    if (rc == MOSQ_ERR_SUCCESS) rc = LoopUntil([this] { return subscribed_; });
    if (rc != MOSQ_ERR_SUCCESS) error = "MQTT subscribe: " + MosquittoError(rc);
    return rc == MOSQ_ERR_SUCCESS;
  }

  // Runs the loop until `done` holds (10 s at most).
  template <typename Done>
  int LoopUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      // Checked between loop calls that wait up to 100 ms each, so the limit can be overrun by
      // about that much.
      if (std::chrono::steady_clock::now() > deadline) return MOSQ_ERR_TIMEOUT;
      const int rc = mosquitto_loop(mosq_, 100, 1);
      if (rc != MOSQ_ERR_SUCCESS) return rc;
    }
    return MOSQ_ERR_SUCCESS;
  }

  mosquitto* get() { return mosq_; }
  // Both pointers are borrowed, not copied: they must stay valid during the loop calls that can
  // reach OnMessage.
  void set_sink(UpdateSink* sink, const std::string* prefix) {
    sink_ = sink;
    prefix_ = prefix;
  }
  int64_t delivered = 0;

 private:
  void OnMessage(const mosquitto_message* m) {
    // sink_ is tested first because prefix_ is set together with it and is null when it is. A
    // payload of another size than 8 is not one of the writer's values.
    if (sink_ == nullptr || m->payloadlen != 8 || std::strncmp(m->topic, prefix_->c_str(), prefix_->size()) != 0) {
      return;
    }
    uint64_t value;
    // Copied because the payload need not be aligned for a uint64_t. Neither side converts the
    // byte order.
    std::memcpy(&value, m->payload, sizeof value);
    sink_->Update(true, value);
    ++delivered;
  }

  mosquitto* mosq_ = nullptr;
  // 0 while no answer has come, 1 when accepted, -1 when refused.
  int connected_ = 0;
  bool subscribed_ = false;
  UpdateSink* sink_ = nullptr;
  const std::string* prefix_ = nullptr;
};

class MqttWriter final : public Writer {
 public:
  bool Start(const std::string& host, uint16_t port, std::string& error) { return c_.Connect(host, port, error); }

  bool Set(const char* ns, uint32_t container, uint32_t attribute, uint64_t value) override {
    // For "w1", 12 and 7 the topic becomes "w1/c12/a7"; the string is reused from call to call.
    topic_.assign(ns).append("/c");
    AppendNumber(topic_, container);
    topic_.append("/a");
    AppendNumber(topic_, attribute);
    const int rc = mosquitto_publish(c_.get(), nullptr, topic_.c_str(), sizeof value, &value, 0, true);
    if (rc != MOSQ_ERR_SUCCESS) return Failed(rc);
    // Write what the socket did not take and read the broker's pings now
    // and then; publishing alone writes only while the socket accepts.
    if (++since_loop_ >= 256) {
      since_loop_ = 0;
      // A timeout of 0 keeps Set from waiting for the socket.
      const int loop = mosquitto_loop(c_.get(), 0, 1);
      if (loop != MOSQ_ERR_SUCCESS) return Failed(loop);
    }
    return true;
  }
  bool Flush() override {
    // Ends when the library has nothing left to write. QoS 0 has no acknowledgement, so this says
    // nothing about the broker having handled the messages.
    while (mosquitto_want_write(c_.get())) {
      const int rc = mosquitto_loop(c_.get(), 100, 1);
      if (rc != MOSQ_ERR_SUCCESS) return Failed(rc);
    }
    return true;
  }
  bool Close() override {
    if (!Flush()) return false;
    mosquitto_disconnect(c_.get());
    // One more loop call gives the library a chance to finish the disconnect; its result is
    // ignored because Flush has already written the updates.
    mosquitto_loop(c_.get(), 100, 1);
    return true;
  }
  std::string Error() const override { return error_; }

 private:
  bool Failed(int rc) {
    error_ = "MQTT: " + MosquittoError(rc);
    return false;
  }
  Connection c_;
  std::string topic_;
  int since_loop_ = 0;
  std::string error_;
};

class MqttReader final : public Reader {
 public:
  // The slash ends the namespace, so "w1/" does not match "w10/c3/a1"; the same string builds the
  // "w1/#" subscription.
  explicit MqttReader(const char* ns) : prefix_(std::string(ns) + "/") {}
  bool Start(const std::string& host, uint16_t port, std::string& error) {
    return c_.Connect(host, port, error) && c_.Subscribe(prefix_ + "#", error);
  }
  int64_t Poll(int timeout_ms, UpdateSink& sink) override {
    c_.set_sink(&sink, &prefix_);
    c_.delivered = 0;
    // One loop call reads one packet: keep going while messages arrive.
    for (int wait = timeout_ms; c_.delivered < 4096; wait = 0) {
      const int64_t before = c_.delivered;
      const int rc = mosquitto_loop(c_.get(), wait, 1);
      if (rc != MOSQ_ERR_SUCCESS) {
        error_ = "MQTT: " + MosquittoError(rc);
        return -1;
      }
      // A loop call without a new update ends the batch, whether the wait ran out or the packet
      // was something else.
      if (c_.delivered == before) break;
    }
    c_.set_sink(nullptr, nullptr);
    return c_.delivered;
  }
  std::string Error() const override { return error_; }

 private:
  // Declared before c_ and so destroyed after it, which keeps the string alive as long as the
  // Connection that may point to it.
  std::string prefix_;
  Connection c_;
  std::string error_;
};

class MqttPeer final : public Peer {
 public:
  MqttPeer(std::string host, uint16_t port, std::string reader_host, uint16_t reader_port)
      : host_(std::move(host)), port_(port), reader_host_(std::move(reader_host)), reader_port_(reader_port) {
    mosquitto_lib_init();
  }
  ~MqttPeer() override { mosquitto_lib_cleanup(); }
  std::string Name() const override { return "mqtt (mosquitto)"; }
  std::unique_ptr<Writer> NewWriter(std::string& error) override {
    auto w = std::make_unique<MqttWriter>();
    if (!w->Start(host_, port_, error)) return nullptr;
    return w;
  }
  std::unique_ptr<Reader> NewReader(const char* ns, bool, std::string& error) override {
    auto r = std::make_unique<MqttReader>(ns);
    if (!r->Start(reader_host_, reader_port_, error)) return nullptr;
    return r;
  }

 private:
  std::string host_;
  uint16_t port_;
  std::string reader_host_;
  uint16_t reader_port_;
};

}  // namespace

std::unique_ptr<Peer> NewMqttPeer(const std::string& host, uint16_t port, const std::string& reader_host,
                                  uint16_t reader_port) {
  return std::make_unique<MqttPeer>(host, port, reader_host, reader_port);
}

}  // namespace kova_compare
