// set_batch: attribute sets of one source, gathered while the IPC thread
// parses one read and handed to the worker as a single work item, so a busy
// stream costs one queue node, one lock and one load report per batch
// instead of per packet.
//
// A batch is one byte buffer, kept for the next fill, that holds its sets
// in turn: a small header, the path and the name, and the value: a scalar
// as its bits, anything else as the wire bytes of its encoding as the
// packet carried them (checked by the reader before it commits the set, and
// decoded once, by the worker). Nothing is allocated per set once a batch
// has been filled, and the sets in flight take a few dozen bytes each in
// memory that both threads go through in order, not a variant each.
//
// Threads: the source handler fills a batch while only it holds one (Idle),
// queues it, and the worker reads it; the worker's release of its
// reference (release order) publishes that it is done with the records,
// and Idle's acquire load makes that visible to the handler before it
// fills the batch again.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "system/kiv.h"
#include "system/template/bexSmartPointer.h"

// Each batch on cache lines of its own: the handler writes the header of the
// one it fills on every set while the worker reads the one it applies, and
// two small objects side by side would share a line.
class alignas(64) set_batch {
 public:
  // Sets a batch takes before it is handed on however the read goes on.
  static constexpr uint32 kMaxRecords = 1024;
  // Bytes of packet data a batch takes before it is handed on.
  static constexpr size_t kMaxBytes = 64 * 1024;
  // What a batch's buffer starts with: enough for a full batch of small
  // sets (a set takes its path, name and a few bytes).
  static constexpr size_t kReservedBytes = 48 * 1024;

  set_batch() = default;
  set_batch(const set_batch&) = delete;
  set_batch& operator=(const set_batch&) = delete;

  // A new batch with one reference; null when memory is exhausted. Its
  // buffer is taken at once for a full batch, so a batch never grows
  // through the smaller sizes (and leaves them behind in the allocator).
  static set_batch* Create() {
    set_batch* batch = new (std::nothrow) set_batch;
    if (batch == nullptr) return nullptr;
    if (!batch->Room(kReservedBytes)) {
      batch->Release();
      return nullptr;
    }
    return batch;
  }

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  uint32 Release() {
    const uint32 left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  // True when the caller's reference is the only one: nobody reads the
  // batch any more, and it may be cleared and filled again.
  bool Idle() const { return refs_.load(std::memory_order_acquire) == 1; }

  uint32 size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // True when the batch should be handed on before it takes more.
  bool full() const { return count_ >= kMaxRecords || bytes_ >= kMaxBytes; }
  // Forgets the sets (keeping the storage for the next fill). Filler only,
  // while Idle.
  void clear() {
    size_ = 0;
    open_ = nullptr;
    count_ = 0;
    bytes_ = 0;
  }

  // Begins a set whose value is put in with one of the calls below; a set
  // begun and not committed is not part of the batch (the next begin, or
  // clear, forgets it). Null, adding nothing, when a text is too long for a
  // batch or memory is exhausted.
  //
  // The value's wire bytes, at most `value_bytes`, go at the pointer
  // returned; commit_encoded then keeps the first `used` of them. A scalar
  // is kept as its bits instead: commit_scalar.
  uint8* begin(const kivString& path, const kivString& name, uint32 value_bytes) {
    const uint32 path_length = path.GetLength();
    const uint32 name_length = name.GetLength();
    if (path_length > UINT16_MAX || name_length > UINT16_MAX) return nullptr;
    const size_t texts = size_t{path_length} + name_length + 2;
    const size_t need = kHeaderBytes + texts + std::max(sizeof(uint32) + value_bytes, sizeof(uint64));
    if (!Room(need)) return nullptr;
    uint8* p = data_.get() + size_;
    const uint16 lengths[2] = {static_cast<uint16>(path_length), static_cast<uint16>(name_length)};
    std::memcpy(p + 1, lengths, sizeof lengths);
    p += kHeaderBytes;
    std::memcpy(p, path.c_str(), size_t{path_length} + 1);  // with its NUL
    p += path_length + 1;
    std::memcpy(p, name.c_str(), size_t{name_length} + 1);
    p += name_length + 1;
    open_ = p;
    return p + sizeof(uint32);  // an encoding follows its length
  }
  // Commits the set begun last with a scalar value of that kivVariantType,
  // if `value` holds one (false, committing nothing, otherwise: its wire
  // bytes are kept then).
  bool commit_scalar(IKIVVariant* value, size_t packet_bytes) {
    uint64 bits = 0;
    const uint8 kind = TakeScalar(value, bits);
    if (kind == kEncoded) return false;
    uint8* record = data_.get() + size_;
    record[0] = kind;
    std::memcpy(open_, &bits, sizeof bits);
    Commit(open_ + sizeof bits, packet_bytes);
    return true;
  }
  // Commits the set begun last with the first `used` wire bytes put at the
  // pointer begin returned.
  void commit_encoded(uint32 used, size_t packet_bytes) {
    uint8* record = data_.get() + size_;
    record[0] = kEncoded;
    std::memcpy(open_, &used, sizeof used);
    Commit(open_ + sizeof used + used, packet_bytes);
  }

  // Calls `apply(path, name, value)` on each set in the order added, with
  // its value put into `value`, a variant of the caller's that it keeps
  // from batch to batch. A listener that kept that variant from an earlier
  // call still sees its value: `value` is then replaced by a fresh one. A
  // set whose value cannot be put (or no variant made) is skipped; the
  // number skipped is returned.
  //
  // `apply_may_keep` false: the caller knows that no call of `apply` keeps
  // the variant past its end, so it is looked at once per batch rather than
  // per set (two atomic steps each).
  template <typename Apply>
  uint32 for_each(bexSmartPointer<IKIVVariant>& value, Apply&& apply, bool apply_may_keep = true) const {
    uint32 skipped = 0;
    if (!apply_may_keep && value.IsAttached()) {
      value->AddRef();
      if (value->Release() != 1) value.Clear();
    }
    const uint8* p = data_.get();
    const uint32 count = count_;
    for (uint32 i = 0; i < count; ++i) {
      const uint8 kind = p[0];
      uint16 lengths[2];
      std::memcpy(lengths, p + 1, sizeof lengths);
      const char* path = reinterpret_cast<const char*>(p + kHeaderBytes);
      const char* name = path + lengths[0] + 1;
      p = reinterpret_cast<const uint8*>(name + lengths[1] + 1);
      const uint8* data = p;
      uint32 data_length = 8;
      if (kind == kEncoded) {
        std::memcpy(&data_length, p, sizeof data_length);
        data += sizeof data_length;
        p += sizeof data_length;
      }
      p += data_length;
      if (apply_may_keep && value.IsAttached()) {
        value->AddRef();
        if (value->Release() != 1) value.Clear();
      }
      if (!value.IsAttached() && (!create_IKIVVariant(&value) || !value.IsAttached())) {
        ++skipped;
        continue;
      }
      if (!PutValue(kind, data, data_length, value.get())) {
        ++skipped;
        continue;
      }
      apply(path, name, value.get());
    }
    return skipped;
  }

 private:
  ~set_batch() = default;

  // A set's header: its kind, then the lengths of its path and name.
  static constexpr size_t kHeaderBytes = 1 + 2 * sizeof(uint16);
  // How a set holds its value: as the 8 bytes of a scalar of that
  // kivVariantType, or (kEncoded) as a 32-bit length and the variant's wire
  // encoding.
  static constexpr uint8 kEncoded = 0xff;

  void Commit(const uint8* end, size_t packet_bytes) {
    size_ = static_cast<size_t>(end - data_.get());
    open_ = nullptr;
    ++count_;
    bytes_ += packet_bytes;
  }
  // Makes room for `more` bytes past the committed sets; false when memory
  // is exhausted. The buffer is not zeroed: every byte of a set is written
  // before it is read.
  bool Room(size_t more) {
    if (more <= capacity_ - size_) return true;
    const size_t capacity = std::max(size_ + more, capacity_ * 2);
    std::unique_ptr<uint8[]> grown(new (std::nothrow) uint8[capacity]);
    if (grown == nullptr) return false;
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
    return true;
  }

  // The scalar types are copied as their bits (a variant reads and writes
  // them with one call, where the encoding takes a call per field).
  static uint8 TakeScalar(IKIVVariant* value, uint64& bits) {
    bits = 0;
    switch (value->GetType()) {
      case kivVariantEmpty:
        return kivVariantEmpty;
      case kivVariantBool: {
        bool b = false;
        if (!value->GetBool(b)) return kEncoded;
        bits = b ? 1 : 0;
        return kivVariantBool;
      }
      case kivVariantInteger: {
        int64 i = 0;
        if (!value->GetInteger(i)) return kEncoded;
        bits = std::bit_cast<uint64>(i);
        return kivVariantInteger;
      }
      case kivVariantUnsigned:
        return value->GetUnsigned(bits) ? static_cast<uint8>(kivVariantUnsigned) : kEncoded;
      case kivVariantDouble: {
        double d = 0;
        if (!value->GetDouble(d)) return kEncoded;
        bits = std::bit_cast<uint64>(d);
        return kivVariantDouble;
      }
      default:
        return kEncoded;
    }
  }
  static bool PutValue(uint8 kind, const uint8* data, uint32 length, IKIVVariant* value) {
    uint64 bits = 0;
    if (kind != kEncoded) std::memcpy(&bits, data, sizeof bits);
    switch (kind) {
      case kivVariantEmpty:
        value->SetEmpty();
        return true;
      case kivVariantBool:
        return value->SetBool(bits != 0);
      case kivVariantInteger:
        return value->SetInteger(std::bit_cast<int64>(bits));
      case kivVariantUnsigned:
        return value->SetUnsigned(bits);
      case kivVariantDouble:
        return value->SetDouble(std::bit_cast<double>(bits));
      default: {
        kivBufferDataSource source(data, length);
        return value->ReadFrom(&source);
      }
    }
  }

  std::atomic<uint32> refs_{1};
  uint32 count_ = 0;
  size_t bytes_ = 0;  // packet bytes, for full()
  std::unique_ptr<uint8[]> data_;
  size_t size_ = 0;  // bytes of the committed sets
  size_t capacity_ = 0;
  uint8* open_ = nullptr;  // where the value of the set begun goes

};
