// SharedChunk, OutputPiece, and the chunks each sending thread frames its
// shared packets in (kivIpcSharedPacket).
#include "kiv/ipc/output_chunk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kiv/ipc/frame.h"
#include "system/kiv_ipc.h"

namespace kiv::ipc {
namespace {

// A chunk holds the frames of many changes; the gathered output of each
// session refers to it in ranges of up to its gathering size.
constexpr uint32 kChunkBytes = 256 * 1024;
// Larger frames are not shared: each session gets a copy. No frame limit a
// server may be configured with is below this, so a shared frame never
// needs the limit checked.
constexpr uint32 kMaxSharedFrame = 4096;
// A run of frames for one session claims at most this much room at once,
// and so hands it on in ranges of at most this size.
constexpr uint32 kRunBytes = 64 * 1024;
static_assert(kivIpcPacketRun::kMaxFrameBytes == kMaxSharedFrame, "a run shares the frames a packet does");
static_assert(kivIpcPacketRun::kFrameHeadBytes == kFrameHeaderBytes + 4, "u32 size, u8 kind, u32 number");
static_assert(static_cast<uint8>(FrameKind::kPacket) == 0x04, "the run stores the PACKET kind itself");
// Full chunks a thread keeps to fill again once the sockets have taken them.
constexpr size_t kKeptChunks = 8;
// The PACKET frame around the data: u32 size, u8 kind, u32 number.
constexpr uint32 kPacketFrameBytes = kFrameHeaderBytes + 4;

void StoreU32(uint8* p, uint32 value) {
  p[0] = static_cast<uint8>(value);
  p[1] = static_cast<uint8>(value >> 8);
  p[2] = static_cast<uint8>(value >> 16);
  p[3] = static_cast<uint8>(value >> 24);
}

// The chunks of one thread: the one being filled, and full ones kept for
// reuse. Each holds one reference of the stage.
class ChunkStage {
 public:
  ChunkStage() = default;
  ChunkStage(const ChunkStage&) = delete;
  ChunkStage& operator=(const ChunkStage&) = delete;
  ~ChunkStage();

  // Room for `bytes` at the end of the current chunk (a new one when full).
  SharedChunk* Room(uint32 bytes) {
    if (current_ == nullptr || current_->room() < bytes) Next();
    return current_;
  }

 private:
  void Next() {
    SharedChunk* full = current_;
    current_ = nullptr;
    // A kept chunk that no connection refers to any more is filled again.
    for (size_t i = 0; i < kept_count_; ++i) {
      if (kept_[i]->Unshared()) {
        current_ = kept_[i];
        current_->Rewind();
        kept_[i] = kept_[--kept_count_];
        break;
      }
    }
    if (full != nullptr) {
      if (kept_count_ < kKeptChunks) {
        kept_[kept_count_++] = full;
      } else {
        full->Release();
      }
    }
    if (current_ == nullptr) current_ = SharedChunk::New(kChunkBytes);
  }

  SharedChunk* current_ = nullptr;
  SharedChunk* kept_[kKeptChunks] = {};
  size_t kept_count_ = 0;
};

thread_local ChunkStage t_stage;
// The thread's stage once made: a plain pointer in initial-exec storage is
// one load per framing, where the stage itself (destroyed at thread exit)
// costs a call to find the library's thread storage and its guard.
thread_local ChunkStage* t_stage_ready __attribute__((tls_model("initial-exec"))) = nullptr;

ChunkStage& Stage() {
  if (t_stage_ready == nullptr) t_stage_ready = &t_stage;
  return *t_stage_ready;
}

ChunkStage::~ChunkStage() {
  if (t_stage_ready == this) t_stage_ready = nullptr;
  if (current_ != nullptr) current_->Release();
  for (size_t i = 0; i < kept_count_; ++i) kept_[i]->Release();
}

}  // namespace

SharedChunk* SharedChunk::New(uint32 capacity) {
  void* memory = std::malloc(sizeof(SharedChunk) + capacity);
  if (memory == nullptr) throw std::bad_alloc();
  return new (memory) SharedChunk(capacity);
}

void SharedChunk::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  this->~SharedChunk();
  std::free(this);
}

OutputPiece& OutputPiece::operator=(OutputPiece&& other) noexcept {
  if (this == &other) return *this;
  if (chunk_ != nullptr) chunk_->Release();
  own_ = std::move(other.own_);
  chunk_ = other.chunk_;
  begin_ = other.begin_;
  end_ = other.end_;
  other.chunk_ = nullptr;
  other.begin_ = other.end_ = 0;
  return *this;
}

void OutputPiece::Reset() {
  if (chunk_ != nullptr) {
    chunk_->Release();
    chunk_ = nullptr;
  }
  begin_ = end_ = 0;
  own_.clear();
}

SharedChunk* ShareFrameBytes(uint32 bytes, uint32& begin) {
  if (bytes > kMaxSharedFrame) return nullptr;
  SharedChunk* chunk = Stage().Room(bytes);
  begin = chunk->used();
  chunk->Grow(bytes);
  chunk->AddRef();
  return chunk;
}

SharedChunk* ThreadChunk(uint32 bytes) { return Stage().Room(bytes); }

}  // namespace kiv::ipc

bool kivIpcSharedPacket::Frame(uint32 number, const void* data, uint32 size) {
  uint8* p = Reserve(number, size);
  if (p == nullptr) return false;
  if (size != 0) std::memcpy(p, data, size);
  return true;
}

uint8* kivIpcSharedPacket::Reserve(uint32 number, uint32 size) {
  Reset();
  if (size > UINT32_MAX - kiv::ipc::kPacketFrameBytes) return nullptr;
  const uint32 bytes = kiv::ipc::kPacketFrameBytes + size;
  uint32 begin = 0;
  kiv::ipc::SharedChunk* chunk = kiv::ipc::ShareFrameBytes(bytes, begin);
  if (chunk == nullptr) return nullptr;
  uint8* p = chunk->bytes() + begin;
  kiv::ipc::StoreU32(p, 1 + 4 + size);
  p[4] = static_cast<uint8>(kiv::ipc::FrameKind::kPacket);
  kiv::ipc::StoreU32(p + 5, number);
  chunk_ = chunk;
  data_ = p + kiv::ipc::kPacketFrameBytes;
  number_ = number;
  size_ = size;
  begin_ = begin;
  end_ = begin + bytes;
  return p + kiv::ipc::kPacketFrameBytes;
}

void kivIpcSharedPacket::Reset() {
  if (chunk_ == nullptr) return;
  static_cast<kiv::ipc::SharedChunk*>(chunk_)->Release();
  chunk_ = nullptr;
  data_ = nullptr;
  number_ = size_ = begin_ = end_ = 0;
}

kivIpcPacketRun::~kivIpcPacketRun() {
  Flush();
  x_LetGo();
}

void kivIpcPacketRun::x_LetGo() {
  auto* chunk = static_cast<kiv::ipc::SharedChunk*>(chunk_);
  if (chunk == nullptr) return;
  // Unless another frame was put behind the claim meanwhile, the unused
  // room goes back to the chunk for the thread's next frames.
  if (chunk->bytes() + chunk->used() == limit_) chunk->Truncate(static_cast<uint32>(cursor_ - base_));
  chunk->Release();
  chunk_ = nullptr;
  base_ = sent_ = cursor_ = limit_ = nullptr;
}

bool kivIpcPacketRun::x_Flush() {
  if (!failed_ && (session_ == nullptr || !session_->SendPacketRun(*this))) failed_ = true;
  sent_ = cursor_;
  return !failed_;
}

uint8* kivIpcPacketRun::x_Reserve(uint32 number, uint32 size) {
  if (size > kMaxFrameBytes - kFrameHeadBytes) return nullptr;
  const uint32 bytes = kFrameHeadBytes + size;
  // The claim is used up: what it holds goes to the session, and room is
  // claimed afresh, right behind it when the chunk has room.
  Flush();
  auto* chunk = static_cast<kiv::ipc::SharedChunk*>(chunk_);
  if (chunk != nullptr) {
    chunk->AddRef();  // kept across the release below when the chunk stays current
    x_LetGo();
  }
  kiv::ipc::SharedChunk* next = kiv::ipc::ThreadChunk(bytes);
  if (next != chunk) {
    next->AddRef();
    if (chunk != nullptr) chunk->Release();
  }
  const uint32 claim = std::min(next->room(), kiv::ipc::kRunBytes);
  chunk_ = next;
  base_ = next->bytes();
  sent_ = cursor_ = next->Grow(claim);
  limit_ = cursor_ + claim;
  uint8* p = cursor_;
  cursor_ += bytes;
  StoreHead(p, number, size);
  return p + kFrameHeadBytes;
}
