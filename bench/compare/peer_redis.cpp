// The key-value store peer, through hiredis: the writer pipelines
// "HSET ns:cN aM <8 bytes>" (replies read a thousand at a time, or as they
// come while pacing); a reader PSUBSCRIBEs to the keyspace notifications of
// "ns:*". A notification names the key and the event only, not the field or
// the value: the reader counts it as the delivery of one update and fetches
// nothing (that favours the store; fetching the value would cost it a round
// trip per update). A reader that asks for the state scans "ns:*" and reads
// every hash with pipelined HGETALL.
#include <hiredis/hiredis.h>
#include <poll.h>

#include <cstring>
#include <vector>

#include "bench/compare/peer.h"

namespace kova_compare {
namespace {

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

ContextPtr Open(const std::string& host, uint16_t port, std::string& error) {
  ContextPtr c(redisConnect(host.c_str(), port));
  if (c == nullptr || c->err != 0) {
    error = "redis connect: " + std::string(c ? c->errstr : "out of memory");
    return nullptr;
  }
  return c;
}

// Waits up to `timeout_ms` for the next reply: -1 error, 0 none yet, 1 one.
int NextReply(redisContext* c, int timeout_ms, ReplyPtr& out) {
  void* reply = nullptr;
  if (redisGetReplyFromReader(c, &reply) != REDIS_OK) return -1;
  if (reply == nullptr) {
    pollfd p{c->fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return 0;
    if (redisBufferRead(c) != REDIS_OK || redisGetReplyFromReader(c, &reply) != REDIS_OK) return -1;
    if (reply == nullptr) return 0;
  }
  out.reset(static_cast<redisReply*>(reply));
  return 1;
}

class RedisWriter final : public Writer {
 public:
  bool Start(const std::string& host, uint16_t port, std::string& error) {
    c_ = Open(host, port, error);
    return c_ != nullptr;
  }
  bool Set(const char* ns, uint32_t container, uint32_t attribute, uint64_t value) override {
    key_.assign(ns).append(":c");
    AppendNumber(key_, container);
    field_.assign("a");
    AppendNumber(field_, attribute);
    const char* argv[] = {"HSET", key_.data(), field_.data(), reinterpret_cast<const char*>(&value)};
    const size_t lengths[] = {4, key_.size(), field_.size(), sizeof value};
    if (redisAppendCommandArgv(c_.get(), 4, argv, lengths) != REDIS_OK) return Failed();
    return ++outstanding_ < kWindow || ReadReplies(0);
  }
  // Writes what is queued, then takes the replies that are already there.
  bool Flush() override {
    int done = 0;
    while (!done) {
      if (redisBufferWrite(c_.get(), &done) != REDIS_OK) return Failed();
    }
    return ReadReplies(0, 0);
  }
  bool Close() override {
    const bool ok = ReadReplies(0);
    c_.reset();
    return ok;
  }
  std::string Error() const override { return error_; }

 private:
  static constexpr uint64_t kWindow = 1000;
  bool Failed() {
    error_ = std::string("redis: ") + (c_->errstr[0] != 0 ? c_->errstr : "protocol error");
    return false;
  }
  // Reads replies until at most `left` are outstanding (waiting for them
  // unless `timeout_ms` is 0).
  bool ReadReplies(uint64_t left, int timeout_ms = -1) {
    while (outstanding_ > left) {
      ReplyPtr reply;
      if (timeout_ms < 0) {
        void* r = nullptr;
        if (redisGetReply(c_.get(), &r) != REDIS_OK) return Failed();
        reply.reset(static_cast<redisReply*>(r));
      } else {
        const int got = NextReply(c_.get(), timeout_ms, reply);
        if (got < 0) return Failed();
        if (got == 0) return true;
      }
      if (reply->type == REDIS_REPLY_ERROR) {
        error_ = "redis: " + std::string(reply->str, reply->len);
        return false;
      }
      --outstanding_;
    }
    return true;
  }

  ContextPtr c_;
  std::string key_;
  std::string field_;
  uint64_t outstanding_ = 0;
  std::string error_;
};

class RedisReader final : public Reader {
 public:
  RedisReader(const char* ns, bool with_state) : ns_(ns), with_state_(with_state) {}

  bool Start(const std::string& host, uint16_t port, std::string& error) {
    c_ = Open(host, port, error);
    if (c_ == nullptr || with_state_) return c_ != nullptr;
    ReplyPtr r(static_cast<redisReply*>(redisCommand(c_.get(), "PSUBSCRIBE __keyspace@0__:%s:*", ns_.c_str())));
    if (r == nullptr || r->type != REDIS_REPLY_ARRAY) {
      error = "redis PSUBSCRIBE failed";
      return false;
    }
    return true;
  }

  int64_t Poll(int timeout_ms, UpdateSink& sink) override {
    if (with_state_) return ReadState(sink);
    int64_t delivered = 0;
    for (int wait = timeout_ms; delivered < 4096; wait = 0) {
      ReplyPtr reply;
      const int got = NextReply(c_.get(), wait, reply);
      if (got < 0) return Failed();
      if (got == 0) break;
      if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 4) {
        sink.Update(false, 0);
        ++delivered;
      }
    }
    return delivered;
  }
  std::string Error() const override { return error_; }

 private:
  int64_t Failed() {
    error_ = std::string("redis: ") + c_->errstr;
    return -1;
  }
  // The whole state in one call: SCAN for the keys, then HGETALL on each,
  // 256 in flight at a time.
  int64_t ReadState(UpdateSink& sink) {
    if (state_done_) return 0;
    std::vector<std::string> keys;
    std::string cursor = "0";
    const std::string match = ns_ + ":*";
    do {
      ReplyPtr r(static_cast<redisReply*>(
          redisCommand(c_.get(), "SCAN %s MATCH %s COUNT 1000", cursor.c_str(), match.c_str())));
      if (r == nullptr || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return Failed();
      cursor.assign(r->element[0]->str, r->element[0]->len);
      for (size_t i = 0; i < r->element[1]->elements; ++i) {
        keys.emplace_back(r->element[1]->element[i]->str, r->element[1]->element[i]->len);
      }
    } while (cursor != "0");
    int64_t delivered = 0;
    for (size_t start = 0; start < keys.size(); start += 256) {
      const size_t end = std::min(keys.size(), start + 256);
      for (size_t i = start; i < end; ++i) redisAppendCommand(c_.get(), "HGETALL %b", keys[i].data(), keys[i].size());
      for (size_t i = start; i < end; ++i) {
        void* raw = nullptr;
        if (redisGetReply(c_.get(), &raw) != REDIS_OK) return Failed();
        ReplyPtr r(static_cast<redisReply*>(raw));
        for (size_t f = 1; f < r->elements; f += 2) {
          uint64_t value = 0;
          if (r->element[f]->len == sizeof value) std::memcpy(&value, r->element[f]->str, sizeof value);
          sink.Update(true, value);
          ++delivered;
        }
      }
    }
    state_done_ = true;
    return delivered;
  }

  std::string ns_;
  bool with_state_;
  bool state_done_ = false;
  ContextPtr c_;
  std::string error_;
};

class RedisPeer final : public Peer {
 public:
  RedisPeer(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}
  std::string Name() const override { return "redis"; }
  std::unique_ptr<Writer> NewWriter(std::string& error) override {
    auto w = std::make_unique<RedisWriter>();
    if (!w->Start(host_, port_, error)) return nullptr;
    return w;
  }
  std::unique_ptr<Reader> NewReader(const char* ns, bool with_state, std::string& error) override {
    auto r = std::make_unique<RedisReader>(ns, with_state);
    if (!r->Start(host_, port_, error)) return nullptr;
    return r;
  }

 private:
  std::string host_;
  uint16_t port_;
};

}  // namespace

std::unique_ptr<Peer> NewRedisPeer(const std::string& host, uint16_t port) {
  return std::make_unique<RedisPeer>(host, port);
}

}  // namespace kova_compare
