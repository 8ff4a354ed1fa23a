// Output shared between connections: a frame sent to many peers (one change
// fanned out to every viewer) is written once into a chunk of its sending
// thread, and each connection's output refers to the bytes it needs there
// instead of holding a copy of them.
//
//   SharedChunk   fixed-size bytes with an atomic reference count; what was
//                 appended is never moved or changed while referenced, so
//                 I/O threads may write it to sockets while the sending
//                 thread appends further frames behind it.
//   OutputPiece   one stretch of a connection's output: bytes of its own,
//                 or a range of a chunk (holding a reference to it).
//   ShareFrameBytes  room for a frame in the calling thread's current chunk
//                 (kivIpcSharedPacket frames a packet there).
//   ThreadChunk   that chunk itself, for kivIpcPacketRun, which claims room
//                 in it for many frames at once.
//
// Chunks are appended to only by the thread that made them; counts are
// atomic, so a piece may be released on any thread. A thread reuses a chunk
// of its own once nobody else refers to it, so a steady fan-out touches no
// fresh memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "system/kiv_types.h"

namespace kiv::ipc {

class SharedChunk {
 public:
  // A chunk of `capacity` bytes with one reference (the caller's).
  static SharedChunk* New(uint32 capacity);

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  // True when the caller holds the only reference: nobody reads the bytes.
  bool Unshared() const { return refs_.load(std::memory_order_acquire) == 1; }

  uint8* bytes() { return reinterpret_cast<uint8*>(this + 1); }
  const uint8* bytes() const { return reinterpret_cast<const uint8*>(this + 1); }
  uint32 capacity() const { return capacity_; }
  // Appending (owner thread only).
  uint32 used() const { return used_; }
  uint32 room() const { return capacity_ - used_; }
  void Rewind() { used_ = 0; }
  // Gives back the bytes past `used` (REQUIRES: used <= used()).
  void Truncate(uint32 used) { used_ = used; }
  uint8* Grow(uint32 n) {
    uint8* p = bytes() + used_;
    used_ += n;
    return p;
  }

 private:
  explicit SharedChunk(uint32 capacity) : capacity_(capacity) {}
  ~SharedChunk() = default;

  std::atomic<uint32> refs_{1};
  const uint32 capacity_;
  uint32 used_ = 0;
};

class OutputPiece {
 public:
  OutputPiece() = default;
  explicit OutputPiece(std::vector<uint8>&& own) : own_(std::move(own)) {}
  // A range of `chunk`; takes a reference of its own.
  OutputPiece(SharedChunk* chunk, uint32 begin, uint32 end) : chunk_(chunk), begin_(begin), end_(end) {
    chunk_->AddRef();
  }
  ~OutputPiece() { Reset(); }
  OutputPiece(OutputPiece&& other) noexcept { *this = std::move(other); }
  OutputPiece& operator=(OutputPiece&& other) noexcept;
  OutputPiece(const OutputPiece&) = delete;
  OutputPiece& operator=(const OutputPiece&) = delete;

  bool shared() const { return chunk_ != nullptr; }
  const uint8* data() const { return chunk_ != nullptr ? chunk_->bytes() + begin_ : own_.data(); }
  size_t size() const { return chunk_ != nullptr ? end_ - begin_ : own_.size(); }
  bool empty() const { return size() == 0; }
  // Own bytes (REQUIRES: !shared()).
  std::vector<uint8>& own() { return own_; }
  // A shared range that ends at `begin` of the same chunk grows to `end`.
  bool Extends(const SharedChunk* chunk, uint32 begin) const { return chunk_ == chunk && end_ == begin; }
  void ExtendTo(uint32 end) { end_ = end; }
  // Drops the first `n` bytes (REQUIRES: n <= size()).
  void Consume(size_t n) {
    if (chunk_ != nullptr) {
      begin_ += static_cast<uint32>(n);
    } else {
      own_.erase(own_.begin(), own_.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  // The chunk and range end of a shared piece (null chunk for own bytes).
  const SharedChunk* chunk() const { return chunk_; }
  uint32 begin() const { return begin_; }
  uint32 end() const { return end_; }
  // Empties the piece: drops its reference, clears its own bytes (their
  // capacity is kept).
  void Reset();

 private:
  std::vector<uint8> own_;
  SharedChunk* chunk_ = nullptr;
  uint32 begin_ = 0;
  uint32 end_ = 0;
};

// Appends a frame of `bytes` bytes to the calling thread's current chunk
// and returns it with a reference for the caller, `begin` set to where the
// frame starts; null for a frame too large to share.
SharedChunk* ShareFrameBytes(uint32 bytes, uint32& begin);
// The calling thread's current chunk, with at least `bytes` of room (a
// fresh one when the current is too full); no reference for the caller.
SharedChunk* ThreadChunk(uint32 bytes);

}  // namespace kiv::ipc
