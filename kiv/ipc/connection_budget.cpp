// Connection: its part in the server's shared budgets of input. A pending
// (not yet activated) connection may be cut to admit a newcomer, and the
// memory that unfinished frames hold is charged to a total for all
// connections, so that many peers each sending part of a large frame cannot
// take the daemon's memory between them.
//
// Charging happens once per read, after its frames were handled, and costs
// nothing unless the parser's buffer changed size: then an atomic add (two
// with the tests' counter). Only a charge that passes the total looks at
// other connections.
#include "kiv/ipc/connection.h"
#include "kiv/ipc/server_core.h"
#include "system/kiv_debug.h"
#include "system/kiv_error.h"

namespace kiv::ipc {

void Connection::CutPending(const std::string& why) {
  asio::post(strand_, [self = shared_from_this(), why] {
    if (self->state_ == State::kActive || self->state_ == State::kClosing || self->state_ == State::kClosed) return;
    self->core_.refusals().Trace(IpcTraceCode(), Clock::now(),
                                 "WARNING: cutting %s, not yet activated, the oldest from %s: %s",
                                 self->peer_.name.c_str(), self->peer_.address.c_str(), why.c_str());
    kivSetLastError(3, kErrorModule, kErrTooManyConnections, why.c_str());
    bexSmartPointer<IKIVErrorMessage> error;
    kivGetLastError(&error);
    std::vector<uint8> frame;
    EncodeError(frame, error.get());
    self->BeginClose(std::move(frame), true);
  });
}

void Connection::AccountInput() {
  if (state_ == State::kClosed) return;
  const uint64 held = parser_.GetBufferedCapacity();
  if (held == input_charged_) return;
  if (held < input_charged_) {
    core_.DischargeInput(input_charged_ - held);
    input_charged_ = held;
    input_mirror_.store(held, std::memory_order_relaxed);
    return;
  }
  const uint64 more = held - input_charged_;
  input_charged_ = held;
  input_mirror_.store(held, std::memory_order_relaxed);
  if (core_.ChargeInput(this, more)) return;
  CloseForInput(core_.InputTotal(), core_.settings().receive_total_limit_bytes);
}

void Connection::ReleaseInput() {
  if (input_charged_ == 0) return;
  core_.DischargeInput(input_charged_);
  input_charged_ = 0;
  input_mirror_.store(0, std::memory_order_relaxed);
}

void Connection::CutForInput(uint64 total, uint64 limit) {
  asio::post(strand_, [self = shared_from_this(), total, limit] { self->CloseForInput(total, limit); });
}

// The frame's bytes are let go at once; the peer is told why with ERROR
// kiv 46 naming the sizes.
void Connection::CloseForInput(uint64 total, uint64 limit) {
  if (state_ == State::kClosing || state_ == State::kClosed) return;
  const uint64 held = input_charged_;
  const size_t buffered = parser_.GetBufferedBytes();
  const std::string why = "an unfinished frame of " + std::to_string(buffered) + " bytes (" + std::to_string(held) +
                          " held), the largest while the input of all connections (" + std::to_string(total) +
                          " bytes) is above receive-buffer-total-limit-bytes (" + std::to_string(limit) + ")";
  // Many connections may be cut one after another: their lines are
  // throttled together.
  core_.refusals().Trace(IpcTraceCode(), Clock::now(), "WARNING: disconnecting %s: %s", peer_.name.c_str(),
                         why.c_str());
  parser_.Reset();
  ReleaseInput();
  kivSetLastError(3, kErrorModule, kErrInputLimit, why.c_str());
  bexSmartPointer<IKIVErrorMessage> error;
  kivGetLastError(&error);
  std::vector<uint8> frame;
  EncodeError(frame, error.get());
  BeginClose(std::move(frame), false);
}

}  // namespace kiv::ipc
