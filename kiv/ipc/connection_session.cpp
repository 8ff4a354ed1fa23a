// ConnectionSession: the handler's way back to its connection.
#include "kiv/ipc/connection_session.h"

#include <cstddef>
#include <limits>

#include "kiv/ipc/connection.h"
#include "kiv/ipc/frame.h"
#include "kiv/ipc/output_chunk.h"
#include "system/kiv_assert.h"
#include "system/kiv_error.h"
#include "system/template/bexSmartPointer.h"

namespace kiv::ipc {

// What a deferring thread has gathered for one session.
struct GatheredEntry {
  ConnectionSession* session;
  // Output in order: the pieces (ranges of shared chunks, and own frames
  // that came before them), then `frames`, the own frames after them.
  std::vector<OutputPiece> pieces;
  std::vector<uint8> frames;
  size_t piece_bytes = 0;

  size_t Bytes() const { return piece_bytes + frames.size(); }
  // Appends the shared frame [begin, end) of `chunk`: most often it
  // follows the last one in the same chunk, and the range just grows.
  void AddShared(SharedChunk* chunk, uint32 begin, uint32 end) {
    if (frames.empty() && !pieces.empty() && pieces.back().Extends(chunk, begin)) {
      pieces.back().ExtendTo(end);
      piece_bytes += end - begin;
      return;
    }
    StartShared(chunk, begin, end);
  }

 private:
  // A new range, behind the own frames gathered since the last one.
  __attribute__((noinline)) void StartShared(SharedChunk* chunk, uint32 begin, uint32 end) {
    if (!frames.empty()) {
      piece_bytes += frames.size();
      pieces.emplace_back(std::move(frames));
      frames = std::vector<uint8>();
    }
    pieces.emplace_back(chunk, begin, end);
    piece_bytes += end - begin;
  }
};

namespace {

// Gathered packets past this size go to the connection at once, so a long
// burst (a replay of the whole cache) streams instead of piling up; larger
// packets are not gathered at all.
constexpr size_t kGatherLimit = 64 * 1024;

// What one deferring thread has gathered: output per session, in the order
// the sessions were first sent to. Sessions are counted while listed.
struct Gathered {
  using Entry = GatheredEntry;
  std::vector<Entry> entries;
  std::vector<std::vector<uint8>> spare;  // emptied buffers, kept for reuse
  size_t next = 0;                         // the entry to try first

  // A fan-out sends to the same sessions in the same order change after
  // change, so the entry after the last one found is tried first, and after
  // the last entry the first (the next change's first session, or the only
  // session of a thread that sends to one).
  Entry& For(ConnectionSession* session) {
    if (next >= entries.size()) next = 0;
    if (next < entries.size() && entries[next].session == session) return entries[next++];
    return Find(session);
  }

  __attribute__((noinline)) Entry& Find(ConnectionSession* session) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].session == session) {
        next = i + 1;
        return entries[i];
      }
    }
    next = entries.size() + 1;
    session->AddRef();
    std::vector<uint8> buffer;
    if (!spare.empty()) {
      buffer.swap(spare.back());
      spare.pop_back();
    }
    entries.push_back(Entry{session, {}, std::move(buffer), 0});
    return entries.back();
  }

  void Flush() {
    for (Entry& e : entries) {
      if (e.Bytes() != 0) e.session->QueueGathered(e);
      e.pieces.clear();
      e.frames.clear();
      if (e.frames.capacity() <= kGatherLimit * 2) spare.push_back(std::move(e.frames));
      e.session->Release();
    }
    entries.clear();
    next = 0;
  }
};

// Read on every send: the initial-exec model makes that one load instead of
// a call to find the library's thread storage.
thread_local Gathered* t_gathered __attribute__((tls_model("initial-exec"))) = nullptr;

}  // namespace

ConnectionSession::ConnectionSession(std::weak_ptr<Connection> connection, std::string peer_name, bool local)
    : peer_name_(std::move(peer_name)), local_(local), connection_(std::move(connection)) {
  x_SetInterface("IKIVInterface", static_cast<IKIVInterface*>(static_cast<IKIVIpcSession*>(this)), nullptr);
  x_SetInterface("IKIVIpcSession", static_cast<IKIVIpcSession*>(this), nullptr);
}

void ConnectionSession::GetPeerName(kivString& name) { name.Set(peer_name_); }

bool ConnectionSession::SendPacket(uint32 packet, const void* data, uint32 size) {
  if (!KIV_CHECK(data != nullptr || size == 0, "data != NULL || size == 0")) return false;
  if (t_gathered != nullptr) {
    Gathered::Entry& entry = t_gathered->For(this);
    if (size < kGatherLimit) {
      EncodePacket(entry.frames, packet, data, size);
      if (entry.Bytes() < kGatherLimit) return true;
      return QueueGathered(entry);
    }
    // Too large to gather: what was gathered goes first, then this packet.
    if (entry.Bytes() != 0 && !QueueGathered(entry)) return false;
  }
  return QueueNow(packet, data, size);
}

bool ConnectionSession::SendSharedPacket(const kivIpcSharedPacket& packet) {
  if (!KIV_CHECK(packet.IsFramed(), "packet.IsFramed()")) return false;
  if (t_gathered == nullptr) return QueueNow(packet.GetNumber(), packet.GetData(), packet.GetSize());
  Gathered::Entry& entry = t_gathered->For(this);
  entry.AddShared(static_cast<SharedChunk*>(packet.GetChunk()), packet.GetFrameBegin(), packet.GetFrameEnd());
  if (entry.Bytes() < kGatherLimit) return true;
  return QueueGathered(entry);
}

bool ConnectionSession::SendPacketRun(const kivIpcPacketRun& run) {
  if (run.GetFrameBytes() == 0) return true;
  if (!KIV_CHECK(run.GetChunk() != nullptr, "run.GetChunk() != NULL")) return false;
  auto* chunk = static_cast<SharedChunk*>(run.GetChunk());
  if (t_gathered == nullptr) {
    std::vector<OutputPiece> pieces;
    pieces.emplace_back(chunk, run.GetFrameBegin(), run.GetFrameEnd());
    std::vector<uint8> none;
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Connection> connection = connection_.lock();
    return connection != nullptr && connection->QueueGathered(pieces, none);
  }
  Gathered::Entry& entry = t_gathered->For(this);
  entry.AddShared(chunk, run.GetFrameBegin(), run.GetFrameEnd());
  if (entry.Bytes() < kGatherLimit / 2) return true;
  return QueueGathered(entry);
}

bool ConnectionSession::SendPacketEncoded(uint32 packet, bool (*encode)(void* context, std::vector<uint8>& out),
                                          void* context) {
  if (!KIV_CHECK(encode != nullptr, "encode != NULL")) return false;
  if (t_gathered == nullptr) return IKIVIpcSession::SendPacketEncoded(packet, encode, context);
  Gathered::Entry& entry = t_gathered->For(this);
  std::vector<uint8>& frames = entry.frames;
  const size_t start = frames.size();
  const size_t frame = BeginPacketFrame(frames, packet);
  const size_t data_start = frames.size();
  if (!encode(context, frames)) {
    frames.resize(start);
    return false;
  }
  const size_t size = frames.size() - data_start;
  if (size < kGatherLimit) {
    EndFrame(frames, frame);
    if (entry.Bytes() < kGatherLimit) return true;
    return QueueGathered(entry);
  }
  // Too large to gather (the connection checks it against its frame limit):
  // it leaves the gathered frames, which go first, and is queued on its own.
  std::vector<uint8> data(frames.begin() + static_cast<std::ptrdiff_t>(data_start), frames.end());
  frames.resize(start);
  if (entry.Bytes() != 0 && !QueueGathered(entry)) return false;
  if (data.size() > std::numeric_limits<uint32>::max()) return false;
  return QueueNow(packet, data.data(), static_cast<uint32>(data.size()));
}

bool ConnectionSession::QueueNow(uint32 packet, const void* data, uint32 size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The strong reference ends inside the lock: while linked, the server's
  // registry holds the connection too, so this is never the last one.
  std::shared_ptr<Connection> connection = connection_.lock();
  return connection != nullptr && connection->QueuePacket(packet, data, size);
}

void ConnectionSession::Disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Connection> connection = connection_.lock();
  if (connection != nullptr) connection->RequestDisconnect();
}

void ConnectionSession::DisconnectWithLastError() {
  bexSmartPointer<IKIVErrorMessage> error;
  if (!kivGetLastError(&error)) {
    kivSetLastError(1, "kiv", 37);  // refused without a reason
    kivGetLastError(&error);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Connection> connection = connection_.lock();
  if (connection != nullptr) connection->RequestRefusal(error.get());
}

bool ConnectionSession::QueueGathered(GatheredEntry& entry) {
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Connection> connection = connection_.lock();
    queued = connection != nullptr && connection->QueueGathered(entry.pieces, entry.frames);
  }
  // Chunk references of output that was not taken go outside the lock.
  entry.pieces.clear();
  entry.frames.clear();
  entry.piece_bytes = 0;
  return queued;
}

void ConnectionSession::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  connection_.reset();
}

}  // namespace kiv::ipc

void kivIpcDeferSends(bool defer) {
  using kiv::ipc::t_gathered;
  if (defer) {
    if (t_gathered == nullptr) t_gathered = new kiv::ipc::Gathered;
    return;
  }
  if (t_gathered == nullptr) return;
  t_gathered->Flush();
  delete t_gathered;
  t_gathered = nullptr;
}

void kivIpcFlushDeferredSends() {
  if (kiv::ipc::t_gathered != nullptr) kiv::ipc::t_gathered->Flush();
}
