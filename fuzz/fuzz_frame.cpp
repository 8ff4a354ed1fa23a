// Fuzzes the frame parser and every payload decoder. The input is cut into
// pieces whose sizes come from its first byte, so that frames split across
// reads are exercised as well as whole ones; every frame must come out the
// same as when the whole input is parsed at once.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "kiv/ipc/frame.h"

using namespace kiv::ipc;

namespace {

constexpr uint32 kLimit = 1u << 20;

void DecodeAll(const Frame& f) {
  switch (static_cast<FrameKind>(f.kind)) {
    case FrameKind::kHello: {
      Hello v;
      DecodeHello(f.payload, v);
      break;
    }
    case FrameKind::kAuth: {
      Auth v;
      DecodeAuth(f.payload, v);
      break;
    }
    case FrameKind::kActivate: {
      uint32 v;
      DecodeActivate(f.payload, v);
      break;
    }
    case FrameKind::kPacket: {
      Packet v;
      DecodePacket(f.payload, v);
      break;
    }
    case FrameKind::kTransaction: {
      Transaction v;
      DecodeTransaction(f.payload, v);
      break;
    }
    case FrameKind::kPing:
    case FrameKind::kPong: {
      uint64 v;
      DecodePing(f.payload, v);
      break;
    }
    case FrameKind::kWelcome: {
      Welcome v;
      DecodeWelcome(f.payload, v);
      break;
    }
    case FrameKind::kReply: {
      Reply v;
      DecodeReply(f.payload, v);
      break;
    }
    case FrameKind::kError: {
      kivIpcError e;
      if (DecodeError(f.payload, e)) {
        // What decodes re-encodes to a record that decodes the same way.
        std::vector<uint8> again;
        AppendErrorRecord(again, e);
        kivIpcError back;
        if (!DecodeError(again, back) || back.Describe() != e.Describe()) abort();
      }
      break;
    }
    case FrameKind::kTransactionError: {
      uint32 id;
      kivIpcError e;
      DecodeTransactionError(f.payload, id, e);
      break;
    }
    case FrameKind::kOk:
      break;
  }
}

struct Seen {
  uint8 kind;
  std::vector<uint8> payload;
  bool operator==(const Seen&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 16;
  ++data;
  --size;

  std::vector<Seen> whole;
  bool whole_error = false;
  {
    FrameParser parser(kLimit);
    parser.Feed(data, size);
    Frame f;
    ParseStatus st;
    while ((st = parser.Next(f)) == ParseStatus::kFrame) {
      DecodeAll(f);
      whole.push_back({f.kind, {f.payload.begin(), f.payload.end()}});
    }
    whole_error = st == ParseStatus::kError;
  }

  std::vector<Seen> pieces;
  bool pieces_error = false;
  FrameParser parser(kLimit);
  // Each piece is fed from a heap block of exactly its size, so a parser
  // that reads past what it was given is caught; one block serves every
  // full piece (allocating per piece made allocation most of the cost).
  std::vector<uint8> chunk(piece);
  for (size_t at = 0; at < size && !pieces_error; at += piece) {
    const size_t n = std::min(size - at, piece);
    if (n != chunk.size()) chunk = std::vector<uint8>(n);
    std::copy(data + at, data + at + n, chunk.begin());
    parser.Feed(chunk.data(), chunk.size());
    Frame f;
    ParseStatus st;
    while ((st = parser.Next(f)) == ParseStatus::kFrame) {
      pieces.push_back({f.kind, {f.payload.begin(), f.payload.end()}});
    }
    pieces_error = st == ParseStatus::kError;
  }
  if (pieces != whole || pieces_error != whole_error) abort();
  return 0;
}
