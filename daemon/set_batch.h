// set_batch: attribute sets of one source, gathered while the IPC thread
// parses one read and handed to the worker as a single work item, so a busy
// stream costs one queue node, one lock and one load report per batch
// instead of per packet.
//
// A batch is one byte buffer (each set's path and name, and the value
// encoded unless it is a scalar) and a table of records (where each lies,
// and a scalar value itself), both kept for the next fill: nothing is
// allocated per set once a batch has been filled a few times, and the sets
// in flight take a few dozen bytes each in memory that is written and read
// in order, not a variant each.
//
// Threads: the source handler fills a batch while only it holds one (Idle),
// queues it, and the worker reads it; the worker's release of its
// reference (release order) publishes that it is done with the records,
// and Idle's acquire load makes that visible to the handler before it
// fills the batch again.
#pragma once

#include <atomic>
#include <bit>
#include <new>
#include <vector>

#include "system/kiv.h"
#include "system/template/bexSmartPointer.h"

class set_batch {
 public:
  // Records a batch takes before it is handed on however the read goes on.
  static constexpr uint32 kMaxRecords = 1024;
  // Bytes of packet data a batch takes before it is handed on.
  static constexpr size_t kMaxBytes = 64 * 1024;
  // What a batch's buffer starts with: enough for a full batch of small
  // sets (a set takes its path, name and a few bytes).
  static constexpr size_t kReservedBytes = 32 * 1024;

  set_batch() = default;
  set_batch(const set_batch&) = delete;
  set_batch& operator=(const set_batch&) = delete;

  // A new batch with one reference; null when memory is exhausted.
  // Its storage is taken at once for a full batch, so a batch never grows
  // through the smaller sizes (and leaves them behind in the allocator).
  static set_batch* Create() {
    set_batch* batch = new (std::nothrow) set_batch;
    if (batch == nullptr) return nullptr;
    try {
      batch->records_.reserve(kMaxRecords);
      batch->buffer_.reserve(kReservedBytes);
    } catch (const std::bad_alloc&) {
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

  uint32 size() const { return static_cast<uint32>(records_.size()); }
  bool empty() const { return records_.empty(); }
  // True when the batch should be handed on before it takes more.
  bool full() const { return records_.size() >= kMaxRecords || bytes_ >= kMaxBytes; }
  // Forgets the records (keeping the storage for the next fill). Filler
  // only, while Idle.
  void clear() {
    records_.clear();
    buffer_.clear();
    bytes_ = 0;
  }

  // Adds a set of `value` (encoded here; the variant is not kept);
  // `packet_bytes` is what the packet carried (it counts towards full()).
  // False, adding nothing, when the value cannot be encoded or memory is
  // exhausted.
  bool add(const kivString& path, const kivString& name, IKIVVariant* value, size_t packet_bytes) {
    const size_t start = buffer_.size();
    try {
      record r;
      r.path = static_cast<uint32>(start);
      Append(path);
      r.name = static_cast<uint32>(buffer_.size());
      Append(name);
      r.value = static_cast<uint32>(buffer_.size());
      r.kind = TakeScalar(value, r.scalar);
      if (r.kind == kEncoded) {
        kivBufferDataSink sink(buffer_);
        if (!value->WriteTo(&sink)) {
          buffer_.resize(start);
          return false;
        }
      }
      r.end = static_cast<uint32>(buffer_.size());
      records_.push_back(r);
    } catch (const std::bad_alloc&) {
      buffer_.resize(start);
      return false;
    }
    bytes_ += packet_bytes;
    return true;
  }

  // Calls `apply(path, name, value)` on each record in the order added,
  // with its value decoded into `value`, a variant of the caller's that it
  // keeps from batch to batch. A listener that kept that variant from an
  // earlier call still sees its value: `value` is then replaced by a fresh
  // one. A record whose value cannot be decoded (or no variant made) is
  // skipped; the number skipped is returned.
  template <typename Apply>
  uint32 for_each(bexSmartPointer<IKIVVariant>& value, Apply&& apply) const {
    const char* text = reinterpret_cast<const char*>(buffer_.data());
    uint32 skipped = 0;
    for (const record& r : records_) {
      if (value.IsAttached()) {
        value->AddRef();
        if (value->Release() != 1) value.Clear();
      }
      if (!value.IsAttached() && (!create_IKIVVariant(&value) || !value.IsAttached())) {
        ++skipped;
        continue;
      }
      if (!PutValue(r, value.get())) {
        ++skipped;
        continue;
      }
      apply(text + r.path, text + r.name, value.get());
    }
    return skipped;
  }

 private:
  ~set_batch() = default;

  // How a record holds its value: as a scalar of that type in the record,
  // or (kEncoded) in the variant's wire encoding in the buffer.
  static constexpr uint8 kEncoded = 0xff;

  struct record {
    uint32 path;   // offsets into buffer_: NUL-terminated path and name,
    uint32 name;   // then, for kEncoded, the value's encoding up to `end`
    uint32 value;
    uint32 end;
    uint64 scalar;  // the bits of a bool, integer, unsigned or double
    uint8 kind;     // a kivVariantType, or kEncoded
  };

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
  bool PutValue(const record& r, IKIVVariant* value) const {
    switch (r.kind) {
      case kivVariantEmpty:
        value->SetEmpty();
        return true;
      case kivVariantBool:
        return value->SetBool(r.scalar != 0);
      case kivVariantInteger:
        return value->SetInteger(std::bit_cast<int64>(r.scalar));
      case kivVariantUnsigned:
        return value->SetUnsigned(r.scalar);
      case kivVariantDouble:
        return value->SetDouble(std::bit_cast<double>(r.scalar));
      default: {
        kivBufferDataSource source(buffer_.data() + r.value, r.end - r.value);
        return value->ReadFrom(&source);
      }
    }
  }

  void Append(const kivString& text) {
    const uint8* bytes = reinterpret_cast<const uint8*>(text.c_str());
    buffer_.insert(buffer_.end(), bytes, bytes + text.GetLength() + 1);  // with its NUL
  }

  std::atomic<uint32> refs_{1};
  size_t bytes_ = 0;
  std::vector<record> records_;
  std::vector<uint8> buffer_;
};
