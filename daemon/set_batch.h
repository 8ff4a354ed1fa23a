// set_batch: attribute sets of one source, gathered while the IPC thread
// parses one read and handed to the worker as a single work item, so a busy
// stream costs one queue node, one lock and one load report per batch
// instead of per packet.
//
// A batch keeps everything it was given for reuse: the paths and names in
// one text buffer, and one variant per record slot that the next fill reads
// a value into again. Nothing is allocated per set once a batch has been
// filled a few times.
//
// Threads: the source handler fills a batch while only it holds one (Idle),
// queues it, and the worker reads it; the worker's release of its
// reference (release order) publishes that it is done with the records,
// and Idle's acquire load makes that visible to the handler before it
// fills the batch again. A variant someone else still holds (a listener
// that kept it) is replaced, never read into.
#pragma once

#include <atomic>
#include <new>
#include <vector>

#include "system/kiv.h"
#include "system/template/bexSmartPointer.h"

class set_batch {
 public:
  // Records a batch takes before it is handed on however the read goes on;
  // bounds what a batch's variants hold after large values.
  static constexpr uint32 kMaxRecords = 256;
  // Bytes of packet data a batch takes before it is handed on.
  static constexpr size_t kMaxBytes = 64 * 1024;

  set_batch() = default;
  set_batch(const set_batch&) = delete;
  set_batch& operator=(const set_batch&) = delete;

  // A new batch with one reference; null when memory is exhausted.
  static set_batch* Create() { return new (std::nothrow) set_batch; }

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
  // Forgets the records (keeping the storage for the next fill). Filler
  // only, while Idle.
  void clear() {
    count_ = 0;
    bytes_ = 0;
    text_.clear();
  }

  // The variant the next record's value is to be read into: nobody else
  // holds it. Null when none can be made. Filler only.
  IKIVVariant* next_value() {
    if (count_ == records_.size()) {
      try {
        records_.emplace_back();
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
    }
    bexSmartPointer<IKIVVariant>& value = records_[count_].value;
    if (value.IsAttached()) {
      // A listener that kept the variant of an earlier fill still sees its
      // value: this slot gets a fresh one.
      value->AddRef();
      if (value->Release() == 1) return value.get();
      value.Clear();
    }
    if (!create_IKIVVariant(&value) || !value.IsAttached()) return nullptr;
    return value.get();
  }
  // Adds the record whose value next_value() returned and was read into;
  // `packet_bytes` is what the packet carried (it counts towards full()).
  // False, adding nothing, when memory is exhausted.
  bool commit(const char* path, size_t path_length, const char* name, size_t name_length, size_t packet_bytes) {
    record& r = records_[count_];
    try {
      r.path = static_cast<uint32>(text_.size());
      text_.insert(text_.end(), path, path + path_length);
      text_.push_back('\0');
      r.name = static_cast<uint32>(text_.size());
      text_.insert(text_.end(), name, name + name_length);
      text_.push_back('\0');
    } catch (const std::bad_alloc&) {
      text_.resize(r.path);
      return false;
    }
    ++count_;
    bytes_ += packet_bytes;
    return true;
  }

  // Calls `apply(path, name, value)` on each record in the order added.
  // The pointers are valid while the batch is held and not refilled.
  template <typename Apply>
  void for_each(Apply&& apply) const {
    const char* text = text_.data();
    for (uint32 i = 0; i < count_; ++i) {
      const record& r = records_[i];
      apply(text + r.path, text + r.name, r.value.get());
    }
  }

 private:
  ~set_batch() = default;

  struct record {
    uint32 path = 0;  // offsets into text_ of NUL-terminated texts
    uint32 name = 0;
    bexSmartPointer<IKIVVariant> value;
  };

  std::atomic<uint32> refs_{1};
  uint32 count_ = 0;
  size_t bytes_ = 0;
  std::vector<record> records_;  // slots; the first count_ are in use
  std::vector<char> text_;
};
