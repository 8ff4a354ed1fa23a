// A reference-counted test object that records its count and destruction.
#pragma once

#include <atomic>

#include "system/kiv_component.h"

// Starts with one reference owned by whoever called new, and deletes itself when Release brings
// the count to zero, after bumping the caller's optional counter.
struct Counted : IKIVInterface {
  explicit Counted(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
  uint32 AddRef() override { return ++refs_; }
  uint32 Release() override {
    // The result is kept in a local because refs_ is gone after `delete this`.
    const uint32 left = --refs_;
    if (left == 0) {
      if (destroyed_ != nullptr) ++*destroyed_;
      delete this;
    }
    return left;
  }
  bool QueryInterface(const char*, void** out) override {
    *out = nullptr;
    return false;
  }
  uint32 refs() const { return refs_; }

  std::atomic<uint32> refs_{1};
  std::atomic<int>* destroyed_;

 protected:
  // Being protected, it stops tests from deleting a Counted directly or putting one on the stack.
  virtual ~Counted() = default;
};
