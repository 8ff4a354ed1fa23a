// The memory data sink (with its per-thread pool of released sinks) and the
// counted memory data source.
//
// Pooling: a sink created with reuse=true takes a buffer from the calling
// thread's pool; when the sink dies, its buffer (capacity kept) and the
// object's own storage go back to the pool of the thread that released it.
// Each thread therefore only ever touches its own pool, whichever thread
// created the sink. The pool holds at most kMaxPooled entries, drops buffers
// that grew past kMaxPooledCapacity, and is freed when its thread ends.
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "system/kiv_data.h"

namespace {

constexpr size_t kMaxPooled = 16;
constexpr size_t kMaxPooledCapacity = 256 * 1024;

struct ThreadPool {
  // Reserved up front, so that returning an entry never allocates or throws.
  ThreadPool() {
    buffers.reserve(kMaxPooled);
    blocks.reserve(kMaxPooled);
  }
  ~ThreadPool();
  std::vector<std::vector<uint8>> buffers;
  std::vector<void*> blocks;  // storage of dead sink objects
};

// Both trivially initialised and destructed, so reading them costs no guard
// and stays valid while the thread's other thread_local objects die.
thread_local ThreadPool* t_pool = nullptr;
thread_local bool t_pool_gone = false;

// Frees the thread's pool when the thread ends.
struct PoolOwner {
  bool armed = false;
  ~PoolOwner() {
    t_pool_gone = true;
    delete t_pool;
    t_pool = nullptr;
  }
};
thread_local PoolOwner t_pool_owner;

// The calling thread's pool; null once the thread is ending or when memory
// is exhausted (sinks then simply allocate and free).
ThreadPool* GetPool() {
  if (t_pool != nullptr) return t_pool;
  if (t_pool_gone) return nullptr;
  try {
    t_pool = new ThreadPool;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  t_pool_owner.armed = true;  // constructs the owner, registering its destructor
  return t_pool;
}

class MemorySink;

// The writing face of a memory sink: counts and interfaces are the sink's.
class SinkFace final : public IKIVDataSink {
 public:
  SinkFace(MemorySink* owner, std::vector<uint8>& buffer) : owner_(owner), writer_(buffer) {}
  uint32 AddRef() override;
  uint32 Release() override;
  bool QueryInterface(const char* name, void** out) override;
  bool Write(const void* data, uint32 size) override { return writer_.Write(data, size); }
  bool WriteUInt8(uint8 value) override { return writer_.WriteUInt8(value); }
  bool WriteUInt16(uint16 value) override { return writer_.WriteUInt16(value); }
  bool WriteUInt32(uint32 value) override { return writer_.WriteUInt32(value); }
  bool WriteUInt64(uint64 value) override { return writer_.WriteUInt64(value); }
  bool WriteInt32(int32 value) override { return writer_.WriteInt32(value); }
  bool WriteInt64(int64 value) override { return writer_.WriteInt64(value); }
  bool WriteDouble(double value) override { return writer_.WriteDouble(value); }
  bool WriteBool(bool value) override { return writer_.WriteBool(value); }
  bool WriteString(const char* text, int length) override { return writer_.WriteString(text, length); }

 private:
  MemorySink* owner_;
  kivBufferDataSink writer_;
};

class MemorySink final : public kivComponent, public IKIVMemoryDataSink {
 public:
  explicit MemorySink(bool reuse) : reuse_(reuse), face_(this, buffer_) {
    x_SetInterface("IKIVInterface", static_cast<IKIVMemoryDataSink*>(this), nullptr);
    x_SetInterface("IKIVMemoryDataSink", static_cast<IKIVMemoryDataSink*>(this), nullptr);
    x_SetInterface("IKIVDataSink", static_cast<IKIVDataSink*>(&face_), nullptr);
    if (!reuse_) return;
    ThreadPool* pool = GetPool();
    if (pool != nullptr && !pool->buffers.empty()) {
      buffer_ = std::move(pool->buffers.back());
      pool->buffers.pop_back();
      buffer_.clear();
    }
  }

  ~MemorySink() override {
    if (!reuse_ || buffer_.capacity() == 0 || buffer_.capacity() > kMaxPooledCapacity) return;
    ThreadPool* pool = GetPool();
    if (pool != nullptr && pool->buffers.size() < kMaxPooled) {
      pool->buffers.push_back(std::move(buffer_));
    }
  }

  // The object's own storage is recycled through the releasing thread's pool.
  static void* operator new(size_t size) {
    ThreadPool* pool = GetPool();
    if (pool != nullptr && !pool->blocks.empty()) {
      void* block = pool->blocks.back();
      pool->blocks.pop_back();
      return block;
    }
    return ::operator new(size);
  }

  static void operator delete(void* block) {
    ThreadPool* pool = GetPool();
    if (pool != nullptr && pool->blocks.size() < kMaxPooled) {
      pool->blocks.push_back(block);
      return;
    }
    ::operator delete(block);
  }

  KIV_COMPONENT_FORWARDING

  void Reset() override { buffer_.clear(); }
  IKIVDataSink* GetDataSink() override { return &face_; }
  uint32 GetSize() override { return static_cast<uint32>(buffer_.size()); }
  const uint8* GetPointer() override { return buffer_.data(); }
  void GetData(kivDataBlock& block) override { block.Set(buffer_.data(), GetSize()); }

 private:
  const bool reuse_;
  std::vector<uint8> buffer_;
  SinkFace face_;
};

uint32 SinkFace::AddRef() { return owner_->AddRef(); }
uint32 SinkFace::Release() { return owner_->Release(); }
bool SinkFace::QueryInterface(const char* name, void** out) { return owner_->QueryInterface(name, out); }

ThreadPool::~ThreadPool() {
  for (void* block : blocks) ::operator delete(block);
}

class MemorySource final : public kivComponent, public IKIVDataSource {
 public:
  MemorySource(const void* data, uint32 size) : reader_(data, size) {
    x_SetInterface("IKIVInterface", static_cast<IKIVDataSource*>(this), nullptr);
    x_SetInterface("IKIVDataSource", static_cast<IKIVDataSource*>(this), nullptr);
  }

  KIV_COMPONENT_FORWARDING

  bool Read(void* data, uint32 size) override { return reader_.Read(data, size); }
  bool ReadUInt8(uint8& value) override { return reader_.ReadUInt8(value); }
  bool ReadUInt16(uint16& value) override { return reader_.ReadUInt16(value); }
  bool ReadUInt32(uint32& value) override { return reader_.ReadUInt32(value); }
  bool ReadUInt64(uint64& value) override { return reader_.ReadUInt64(value); }
  bool ReadInt32(int32& value) override { return reader_.ReadInt32(value); }
  bool ReadInt64(int64& value) override { return reader_.ReadInt64(value); }
  bool ReadDouble(double& value) override { return reader_.ReadDouble(value); }
  bool ReadBool(bool& value) override { return reader_.ReadBool(value); }
  bool ReadString(kivString& text) override { return reader_.ReadString(text); }
  uint32 GetRemaining() override { return reader_.GetRemaining(); }

 private:
  kivBufferDataSource reader_;
};

}  // namespace

bool kivCreateMemoryDataSink(bool reuse, IKIVMemoryDataSink** out) {
  if (out == nullptr) return false;
  *out = nullptr;
  try {
    *out = new MemorySink(reuse);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool kivCreateMemoryDataSource(const void* data, uint32 size, IKIVDataSource** out) {
  if (out == nullptr) return false;
  *out = nullptr;
  if (data == nullptr && size != 0) return false;
  *out = new (std::nothrow) MemorySource(data, size);
  return *out != nullptr;
}
