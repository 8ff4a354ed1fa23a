// The frame codec: exact bytes of every frame kind, the incremental parser
// over arbitrary pieces, and the decoders' handling of short and malformed
// payloads.
#include "kiv/ipc/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/template/bexSmartPointer.h"

using namespace kiv::ipc;

namespace {

// Anything that is not a hex digit is dropped first, so the spaces in the tables only group fields
// for the reader: "05000000 03" gives the five bytes 05 00 00 00 03.
std::vector<uint8> FromHex(const std::string& hex) {
  std::vector<uint8> out;
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  // Testing i + 1 keeps the empty string safe from unsigned wraparound and drops an odd last digit
  // instead of reading past the end.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Writes lower-case pairs with one space between bytes. Comparing two such strings rather than two
// vectors makes a failed check print the bytes in the notation of the tables.
std::string ToHex(std::span<const uint8> bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint8 b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Returns 0 when no error is recorded. The code is read before Release, because the reference
// handed out by kivGetLastError may be the last one.
uint32 LastErrorCode() {
  IKIVErrorMessage* e = nullptr;
  if (!kivGetLastError(&e) || e == nullptr) return 0;
  uint32 code = e->GetErrorCode();
  e->Release();
  return code;
}

// A chain of two records. The outer one fills every field, while the cause leaves arguments and
// text empty, so one sample covers both forms of each field.
kivIpcError SampleError() {
  kivIpcError e;
  e.error_class = 2;
  e.module = "kovad";
  e.code = 7;
  e.arguments = {"kova-x"};
  e.text = "No endpoint";
  auto cause = std::make_shared<kivIpcError>();
  cause->error_class = 2;
  cause->module = "kiv";
  cause->code = 1;
  e.cause = cause;
  return e;
}

// Every frame kind with the bytes protocol.md fixes for it.
struct ExactCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*encode)(std::vector<uint8>&);
  // Starts with the size, four bytes with the lowest first, which counts the kind byte and the
  // payload but not itself. The first PACKET row has 1 + 4 + 2 = 7, hence 07000000.
  const char* hex;
};

// AllFrames sends these rows in this order and the parser test compares its results with them by
// index, so a new row is covered there too. In HELLO the size 0x1c is 28: kind 1, magic 4, length
// 4, endpoint 11, and two versions of 4 each.
const ExactCase kExact[] = {
    {"HELLO", [](std::vector<uint8>& o) { EncodeHello(o, "kova-source", 2, 2); },
     "1c000000 01 4b495631 0b000000 6b6f76612d736f75726365 02000000 02000000"},
    {"AUTH", [](std::vector<uint8>& o) { EncodeAuth(o, 1, "ab", "pw"); },
     "11000000 02 01000000 02000000 6162 02000000 7077"},
    {"ACTIVATE", [](std::vector<uint8>& o) { EncodeActivate(o, 2); }, "05000000 03 02000000"},
    {"PACKET", [](std::vector<uint8>& o) { EncodePacket(o, 4, "\x01\x02", 2); },
     "07000000 04 04000000 0102"},
    {"PACKET empty", [](std::vector<uint8>& o) { EncodePacket(o, 9, nullptr, 0); },
     "05000000 04 09000000"},
    {"TRANSACTION", [](std::vector<uint8>& o) { EncodeTransaction(o, 7, 3, "x", 1); },
     "0a000000 05 07000000 03000000 78"},
    {"PING", [](std::vector<uint8>& o) { EncodePing(o, 0x0102030405060708ull); },
     "09000000 06 0807060504030201"},
    {"PONG", [](std::vector<uint8>& o) { EncodePong(o, 1); }, "09000000 07 0100000000000000"},
    {"WELCOME", [](std::vector<uint8>& o) { EncodeWelcome(o, 2, 2, 2, 2); },
     "11000000 81 02000000 02000000 02000000 02000000"},
    {"OK", [](std::vector<uint8>& o) { EncodeOk(o); }, "01000000 82"},
    {"ERROR", [](std::vector<uint8>& o) { EncodeError(o, SampleError()); },
     "48000000 83 02000000 05000000 6b6f766164 07000000 01000000 06000000 6b6f76612d78"
     " 0b000000 4e6f20656e64706f696e74 01"
     " 02000000 03000000 6b6976 01000000 00000000 00000000 00"},
    {"REPLY", [](std::vector<uint8>& o) { EncodeReply(o, 5, "ok", 2); },
     "07000000 85 05000000 6f6b"},
    {"TRANSACTION_ERROR",
     [](std::vector<uint8>& o) {
       // No arguments, text or cause are set, yet their places are still written: a zero count, a
       // zero length and a zero cause flag, which makes the last nine bytes of the row.
       kivIpcError e;
       e.error_class = 1;
       e.module = "kovad";
       e.code = 9;
       EncodeTransactionError(o, 3, e);
     },
     "1f000000 86 03000000 01000000 05000000 6b6f766164 09000000 00000000 00000000 00"},
};

TEST(FrameEncode, ExactBytesOfEveryKind) {
  for (const ExactCase& c : kExact) {
    std::vector<uint8> out = {0xee};  // frames append; what was there stays
    c.encode(out);
    std::vector<uint8> expected = FromHex(c.hex);
    expected.insert(expected.begin(), 0xee);
    EXPECT_EQ(ToHex(out), ToHex(expected)) << c.name;
  }
}

// All kinds in one stream, as a peer would send them back to back.
std::vector<uint8> AllFrames() {
  std::vector<uint8> out;
  // Works because the encoders append; the frames follow each other with nothing between them but
  // their own size fields.
  for (const ExactCase& c : kExact) c.encode(out);
  return out;
}

// Owns its payload, unlike Frame, whose payload may point into a fed buffer that is about to go
// away. The defaulted comparison lets whole vectors of these be checked at once.
struct Seen {
  uint8 kind;
  std::vector<uint8> payload;
  bool operator==(const Seen&) const = default;
};

// Feeds the stream in pieces and takes out all complete frames after each one. The piece size must
// not be zero, or the loop would never advance.
std::vector<Seen> ParseInPieces(const std::vector<uint8>& stream, size_t piece) {
  FrameParser parser;
  std::vector<Seen> seen;
  for (size_t at = 0; at < stream.size(); at += piece) {
    // Each piece lives in its own buffer that is gone after Next says kNeedMore.
    std::vector<uint8> chunk(stream.begin() + at,
                             stream.begin() + std::min(stream.size(), at + piece));
    parser.Feed(chunk.data(), chunk.size());
    Frame f;
    ParseStatus st;
    while ((st = parser.Next(f)) == ParseStatus::kFrame) {
      // The payload is copied here, while the chunk is still alive and unchanged.
      seen.push_back({f.kind, {f.payload.begin(), f.payload.end()}});
    }
    EXPECT_EQ(st, ParseStatus::kNeedMore);
    // Overwriting the chunk exposes a parser that kept a pointer to the fed bytes instead of its
    // own copy of an incomplete frame: later frames would then contain 0xaa.
    std::fill(chunk.begin(), chunk.end(), 0xaa);
  }
  // The stream ends on a frame boundary, so no partial frame may remain.
  EXPECT_EQ(parser.GetBufferedBytes(), 0u);
  return seen;
}

TEST(FrameParser, SameFramesWhateverThePieceSize) {
  std::vector<uint8> stream = AllFrames();
  std::vector<Seen> whole = ParseInPieces(stream, stream.size());
  // Must stop the test on a mismatch, since the loop below uses the same index for both lists.
  ASSERT_EQ(whole.size(), std::size(kExact));
  for (size_t i = 0; i < whole.size(); ++i) {
    std::vector<uint8> one;
    kExact[i].encode(one);
    // The kind follows the four size bytes, at index 4, and the payload starts at index 5.
    EXPECT_EQ(whole[i].kind, one[4]) << kExact[i].name;
    EXPECT_EQ(whole[i].payload, std::vector<uint8>(one.begin() + 5, one.end())) << kExact[i].name;
  }
  // Pieces of 1 to 3 bytes split the size field itself. Even 64 splits a frame, as the ERROR row
  // takes 4 + 72 = 76 bytes.
  for (size_t piece : {1, 2, 3, 5, 7, 64}) {
    EXPECT_EQ(ParseInPieces(stream, piece), whole) << "pieces of " << piece;
  }
}

TEST(FrameParser, FramesInsideTheFedBufferAreNotCopied) {
  std::vector<uint8> stream;
  // Each frame takes 13 bytes: size 4, kind 1, packet number 4 and the four bytes of i as data.
  for (uint32 i = 0; i < 1000; ++i) EncodePacket(stream, i, &i, sizeof(i));
  stream.resize(stream.size() - 3);  // the last frame is incomplete
  FrameParser parser;
  parser.Feed(stream.data(), stream.size());
  Frame f;
  uint32 n = 0;
  while (parser.Next(f) == ParseStatus::kFrame) {
    // Together these two checks require the payload to lie wholly inside the fed buffer, which a
    // copy made by the parser would not.
    ASSERT_GE(f.payload.data(), stream.data());
    ASSERT_LE(f.payload.data() + f.payload.size(), stream.data() + stream.size());
    Packet p;
    ASSERT_TRUE(DecodePacket(f.payload, p));
    // Checks the order and counts the frames in one step; n ends at 999 because the shortened
    // frame is never returned.
    ASSERT_EQ(p.number, n++);
  }
  EXPECT_EQ(n, 999u);
  EXPECT_EQ(parser.GetBufferedBytes(), 13u - 3u);  // only the split frame is kept
}

TEST(FrameParser, SizeZeroOrAboveTheLimitIsAStickyError) {
  struct Case {
    const char* name;
    std::string hex;
    // The status after the last Next. The code beside it is compared only for rows that end in an
    // error.
    ParseStatus status;
    uint32 code;
  };
  // The parser's limit is 100. A size of 0x64 is exactly 100 and so is accepted: with only the
  // kind byte present, the parser waits for 99 more.
  const Case cases[] = {
      {"size 0", "00000000 01", ParseStatus::kError, kErrMalformedFrame},
      {"size above limit", "65000000", ParseStatus::kError, kErrFrameTooLarge},  // 101 > 100, checked at 4 bytes
      {"size 0xffffffff", "ffffffff", ParseStatus::kError, kErrFrameTooLarge},
      {"size at the limit, incomplete", "64000000 04", ParseStatus::kNeedMore, 0},
      {"three bytes", "010000", ParseStatus::kNeedMore, 0},
  };
  for (const Case& c : cases) {
    // One byte at a time, then the whole input in a single Feed; the verdict must not depend on
    // how the bytes arrive.
    for (size_t piece : {1, 100}) {
      FrameParser parser(100);
      std::vector<uint8> bytes = FromHex(c.hex);
      ParseStatus st = ParseStatus::kNeedMore;
      Frame f;
      // Stops at the first error, so the bytes of a row after that point are not fed.
      for (size_t at = 0; at < bytes.size() && st != ParseStatus::kError; at += piece) {
        parser.Feed(bytes.data() + at, std::min(piece, bytes.size() - at));
        st = parser.Next(f);
      }
      EXPECT_EQ(st, c.status) << c.name << " in pieces of " << piece;
      if (c.status == ParseStatus::kError) {
        EXPECT_EQ(parser.GetErrorCode(), c.code) << c.name;
        std::vector<uint8> good;
        EncodeOk(good);
        // A valid frame must not revive a failed parser. After Reset the same frame is parsed,
        // which also shows that the bad size is no longer in front of it.
        parser.Feed(good.data(), good.size());
        EXPECT_EQ(parser.Next(f), ParseStatus::kError) << c.name << ": error is sticky";
        parser.Reset();
        parser.Feed(good.data(), good.size());
        EXPECT_EQ(parser.Next(f), ParseStatus::kFrame) << c.name << ": after Reset";
      }
    }
  }
}

TEST(FrameDecode, RoundTripOfEveryPayload) {
  std::vector<uint8> out;
  // Decoders take the payload alone, so each call in this test skips five bytes: the size and the
  // kind.
  EncodeHello(out, "kova-viewer", 1, 3);
  Hello h;
  ASSERT_TRUE(DecodeHello(std::span(out).subspan(5), h));
  EXPECT_EQ(h.endpoint, "kova-viewer");
  EXPECT_EQ(h.api_min, 1u);
  EXPECT_EQ(h.api_max, 3u);

  // Needed before each new frame: encoders append, and the decoder would otherwise be given the
  // first frame again.
  out.clear();
  EncodeAuth(out, 1, "down", "secret");
  Auth a;
  ASSERT_TRUE(DecodeAuth(std::span(out).subspan(5), a));
  EXPECT_EQ(a.type, 1u);
  EXPECT_EQ(a.ident, "down");
  EXPECT_EQ(a.password, "secret");

  out.clear();
  EncodeTransaction(out, 11, 12, "abc", 3);
  Transaction t;
  ASSERT_TRUE(DecodeTransaction(std::span(out).subspan(5), t));
  EXPECT_EQ(t.id, 11u);
  EXPECT_EQ(t.number, 12u);
  EXPECT_EQ(std::string(t.data.begin(), t.data.end()), "abc");

  out.clear();
  EncodeWelcome(out, 1, 2, 3, 4);
  Welcome w;
  ASSERT_TRUE(DecodeWelcome(std::span(out).subspan(5), w));
  // Gives each field its own decimal digit, so two swapped fields change the sum: 1 + 2 * 10 + 3 *
  // 100 + 4 * 1000 = 4321.
  EXPECT_EQ(w.encryption_mode + w.compression_mode * 10 + w.api_min * 100 + w.api_max * 1000, 4321u);

  out.clear();
  EncodeReply(out, 6, "r", 1);
  Reply r;
  ASSERT_TRUE(DecodeReply(std::span(out).subspan(5), r));
  EXPECT_EQ(r.id, 6u);
  EXPECT_EQ(r.data.size(), 1u);

  out.clear();
  EncodeTransactionError(out, 8, SampleError());
  uint32 id = 0;
  kivIpcError e;
  ASSERT_TRUE(DecodeTransactionError(std::span(out).subspan(5), id, e));
  EXPECT_EQ(id, 8u);
  EXPECT_EQ(e.module, "kovad");
  EXPECT_EQ(e.code, 7u);
  ASSERT_EQ(e.arguments.size(), 1u);
  EXPECT_EQ(e.arguments[0], "kova-x");
  EXPECT_EQ(e.text, "No endpoint");
  ASSERT_NE(e.cause, nullptr);
  EXPECT_EQ(e.cause->module, "kiv");
  EXPECT_EQ(e.cause->code, 1u);
  EXPECT_EQ(e.cause->cause, nullptr);
}

// Every decoder refuses every truncation of a valid payload, and accepts
// extra bytes after it.
TEST(FrameDecode, EveryTruncationIsRefusedAndTrailingBytesIgnored) {
  using Decoder = bool (*)(std::span<const uint8>);
  struct Case {
    const char* name;
    std::vector<uint8> frame;
    // Hides the differing result types behind one signature; each lambda decodes into a local
    // value and returns only whether it succeeded.
    Decoder decode;
    size_t shortest_valid;  // payloads may end early only where "bytes" begins
  };
  auto frame = [](void (*enc)(std::vector<uint8>&)) {
    std::vector<uint8> o;
    enc(o);
    return o;
  };
  // The last number is the shortest payload accepted. HELLO needs 4 + 4 + 1 + 4 + 4 = 17 bytes
  // with its one-letter endpoint; PACKET needs only its 4-byte number, since its data may be
  // empty. Zero stands for the full payload, used for the error records.
  const Case cases[] = {
      {"HELLO", frame([](auto& o) { EncodeHello(o, "e", 2, 2); }),
       [](std::span<const uint8> p) { Hello v; return DecodeHello(p, v); }, 17},
      {"AUTH", frame([](auto& o) { EncodeAuth(o, 1, "i", "p"); }),
       [](std::span<const uint8> p) { Auth v; return DecodeAuth(p, v); }, 14},
      {"ACTIVATE", frame([](auto& o) { EncodeActivate(o, 2); }),
       [](std::span<const uint8> p) { uint32 v; return DecodeActivate(p, v); }, 4},
      {"PACKET", frame([](auto& o) { EncodePacket(o, 1, "ab", 2); }),
       [](std::span<const uint8> p) { Packet v; return DecodePacket(p, v); }, 4},
      {"TRANSACTION", frame([](auto& o) { EncodeTransaction(o, 1, 2, "ab", 2); }),
       [](std::span<const uint8> p) { Transaction v; return DecodeTransaction(p, v); }, 8},
      {"PING", frame([](auto& o) { EncodePing(o, 5); }),
       [](std::span<const uint8> p) { uint64 v; return DecodePing(p, v); }, 8},
      {"WELCOME", frame([](auto& o) { EncodeWelcome(o, 2, 2, 2, 2); }),
       [](std::span<const uint8> p) { Welcome v; return DecodeWelcome(p, v); }, 16},
      {"REPLY", frame([](auto& o) { EncodeReply(o, 1, "ab", 2); }),
       [](std::span<const uint8> p) { Reply v; return DecodeReply(p, v); }, 4},
      {"ERROR", frame([](auto& o) { EncodeError(o, SampleError()); }),
       [](std::span<const uint8> p) { kivIpcError v; return DecodeError(p, v); }, 0},
      {"TRANSACTION_ERROR", frame([](auto& o) { EncodeTransactionError(o, 1, SampleError()); }),
       [](std::span<const uint8> p) {
         uint32 id;
         kivIpcError v;
         return DecodeTransactionError(p, id, v);
       },
       0},
  };
  for (const Case& c : cases) {
    std::vector<uint8> payload(c.frame.begin() + 5, c.frame.end());
    size_t full = c.shortest_valid == 0 ? payload.size() : c.shortest_valid;
    for (size_t n = 0; n < full; ++n) {
      // Cleared before each call, so the code checked below comes from this refusal and not from
      // the one before.
      kivClearLastError();
      EXPECT_FALSE(c.decode(std::span(payload.data(), n))) << c.name << " cut to " << n;
      EXPECT_EQ(LastErrorCode(), kErrMalformedFrame) << c.name << " cut to " << n;
    }
    // For PACKET, TRANSACTION and REPLY the extra byte simply extends the data; for the other
    // kinds it is left over after the last field.
    payload.push_back(0x55);
    EXPECT_TRUE(c.decode(payload)) << c.name << " with a trailing byte";
  }
}

TEST(FrameDecode, MalformedFields) {
  struct Case {
    const char* name;
    std::string payload_hex;
    bool (*decode)(std::span<const uint8>);
  };
  auto hello = [](std::span<const uint8> p) { Hello v; return DecodeHello(p, v); };
  auto error = [](std::span<const uint8> p) { kivIpcError v; return DecodeError(p, v); };
  // Each row is meant to break one rule. The 13 arguments are written as 13 * 8 zero digits, that
  // is 13 empty strings of four length bytes each, so the record is complete and only the count is
  // wrong.
  const Case cases[] = {
      {"HELLO with bad magic", "4b495632 00000000 02000000 02000000", hello},
      {"HELLO endpoint with a NUL", "4b495631 03000000 610062 02000000 02000000", hello},
      {"HELLO endpoint length past the end", "4b495631 ffffffff 02000000 02000000", hello},
      {"ERROR with 13 arguments",
       "01000000 00000000 01000000 0d000000" + std::string(13 * 8, '0') + " 00000000 00", error},
      {"ERROR has_cause 2", "01000000 00000000 01000000 00000000 00000000 02", error},
      {"ERROR cause missing", "01000000 00000000 01000000 00000000 00000000 01", error},
  };
  for (const Case& c : cases) {
    std::vector<uint8> p = FromHex(c.payload_hex);
    kivClearLastError();
    EXPECT_FALSE(c.decode(p)) << c.name;
    EXPECT_EQ(LastErrorCode(), kErrMalformedFrame) << c.name;
  }
}

// Builds a chain of the given depth from the inside out. Codes run from depth at the top down to 1
// at the innermost cause, so a code tells which end of a chain survived.
kivIpcError Chain(uint32 depth) {
  kivIpcError e;
  e.error_class = 1;
  e.module = "m";
  e.code = depth;
  if (depth > 1) e.cause = std::make_shared<kivIpcError>(Chain(depth - 1));
  return e;
}

// A record without a cause counts as 1, the same measure that Chain uses.
uint32 Depth(const kivIpcError& e) { return e.cause ? 1 + Depth(*e.cause) : 1; }

TEST(FrameDecode, CauseChainsAreBounded) {
  // Hand-made records nested one level deeper than allowed are refused...
  std::vector<uint8> deep;
  // Writes the fields in record order: class, module, code, argument count, text, cause flag. A
  // cause follows its parent directly, so nesting is just one record after another.
  for (uint32 i = 0; i < kMaxErrorDepth + 1; ++i) {
    AppendU32(deep, 1);
    AppendString(deep, "m");
    AppendU32(deep, i);
    AppendU32(deep, 0);
    AppendString(deep, "");
    // The flag is 1 on all records but the last, which leaves the chain properly ended and its
    // depth as the only reason to refuse it.
    AppendU8(deep, i + 1 < kMaxErrorDepth + 1 ? 1 : 0);
  }
  kivIpcError e;
  EXPECT_FALSE(DecodeError(deep, e));

  // ...and the encoder cuts a longer chain to what a decoder accepts.
  std::vector<uint8> out;
  EncodeError(out, Chain(20));
  ASSERT_TRUE(DecodeError(std::span(out).subspan(5), e));
  // Relies on kMaxErrorDepth being at most 20, the depth of the chain encoded here.
  EXPECT_EQ(Depth(e), kMaxErrorDepth);
  // Code 20 belongs to the outermost record, so the cut removed the innermost causes.
  EXPECT_EQ(e.code, 20u);
}

TEST(FrameErrorRecord, FromAndToFrameworkErrors) {
  IKIVErrorBuilder* raw = nullptr;
  ASSERT_TRUE(create_IKIVErrorBuilder(&raw));
  bexSmartPointer<IKIVErrorBuilder> builder;
  // Takes over the reference from the create call, so there is no Release for the builder in this
  // test.
  builder.AttachNew(raw);
  builder->SetError(1, "kiv", 8);
  builder->AddArgument("value");
  IKIVErrorMessage* cause = nullptr;
  ASSERT_TRUE(builder->GetError(&cause));
  // The builder is reused for the outer error. The first error must keep its own values, which the
  // checks for code 8 and "value" below confirm.
  builder->SetError(1, "kovad", 10);
  // Without this, "value" would stay in front of "SetAttribute" and the outer error would have two
  // arguments.
  builder->ClearArguments();
  builder->AddArgument("SetAttribute");
  builder->SetCause(cause);
  // Gives up the test's own reference; the cause now lives on through the one taken by SetCause.
  cause->Release();
  IKIVErrorMessage* top = nullptr;
  ASSERT_TRUE(builder->GetError(&top));
  bexSmartPointer<IKIVErrorMessage> hold;
  hold.AttachNew(top);

  std::vector<uint8> out;
  EncodeError(out, top);
  kivIpcError e;
  ASSERT_TRUE(DecodeError(std::span(out).subspan(5), e));
  kivString text;
  top->GetText(text);
  EXPECT_EQ(e.error_class, 1u);
  EXPECT_EQ(e.module, "kovad");
  EXPECT_EQ(e.code, 10u);
  // Compared with what GetText returns rather than with a literal, so the test does not depend on
  // the wording of the message.
  EXPECT_EQ(e.text, text);
  ASSERT_EQ(e.arguments.size(), 1u);
  EXPECT_EQ(e.arguments[0], "SetAttribute");
  ASSERT_NE(e.cause, nullptr);
  EXPECT_EQ(e.cause->code, 8u);
  EXPECT_EQ(e.cause->arguments.at(0), "value");

  // The way back: the decoded record becomes a framework error and then a record again, and the
  // cause has to survive both steps.
  IKIVErrorMessage* back = nullptr;
  ASSERT_TRUE(e.ToErrorMessage(&back));
  bexSmartPointer<IKIVErrorMessage> hold_back;
  hold_back.AttachNew(back);
  kivIpcError again;
  again.FromErrorMessage(back);
  EXPECT_EQ(again.code, 10u);
  ASSERT_NE(again.cause, nullptr);
  EXPECT_EQ(again.cause->module, "kiv");

  // A null error still encodes a record a decoder accepts.
  out.clear();
  // The cast picks the overload for framework errors. Decoding goes into e, which still holds the
  // earlier error, so IsSet also shows that the old contents were replaced.
  EncodeError(out, static_cast<IKIVErrorMessage*>(nullptr));
  EXPECT_TRUE(DecodeError(std::span(out).subspan(5), e));
  EXPECT_FALSE(e.IsSet());
}

TEST(FrameErrorRecord, DescribeNamesTextModuleAndCodeOfEachCause) {
  kivIpcError e = SampleError();
  // Replaces the sample's cause, which has no text, with one that has, so both levels print in the
  // form text, module, code. The argument "kova-x" does not appear in the result.
  e.cause = std::make_shared<kivIpcError>(
      kivIpcError{2, "kiv", 1, {}, "Bad magic or malformed frame", nullptr});
  EXPECT_EQ(e.Describe(), "No endpoint (kovad code 7); cause: Bad magic or malformed frame (kiv code 1)");
}

}  // namespace
