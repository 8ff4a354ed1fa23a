// Writes the seed corpora of the fuzz targets with the real encoders:
//   fuzz_make_corpus DIR   (creates DIR/fuzz_frame, DIR/fuzz_values, DIR/fuzz_alert, DIR/fuzz_client)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kiv/ipc/frame.h"
#include "system/kiv_data.h"
#include "system/kiv_ipc_client.h"
#include "system/kiv_module.h"
#include "system/kiv_variant.h"
#include "system/kova_alert.h"
#include "kovacore/packets.h"

using namespace kiv::ipc;
using Bytes = std::vector<uint8>;

namespace {

// Builds sample inputs with the production encoders and writes each as one file in its fuzz
// target's directory, so fuzzing starts from bytes the decoders accept. The main routine reuses
// one buffer, clearing it between seeds, and puts a selector byte in front where the target reads
// one. The error record and the set-attribute bytes made for the frame seeds are used again
// further down, so the sections depend on their order.
void Save(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
  std::filesystem::create_directories(dir);
  // Truncating lets a second run replace its own seeds; files with other names in the directory
  // stay.
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Takes the bytes by value, so the caller's buffer is unchanged and can go into another seed with
// a different selector.
Bytes With(uint8 first, Bytes rest) {
  rest.insert(rest.begin(), first);
  return rest;
}

// The caller owns the returned reference and must release it or pass it to VariantBytes.
IKIVVariant* Variant() {
  IKIVVariant* v = nullptr;
  create_IKIVVariant(&v);
  return v;
}

// Consumes the caller's reference: the variant must not be touched afterwards, which is why each
// value seed starts with a new one.
Bytes VariantBytes(IKIVVariant* v) {
  Bytes out;
  kivBufferDataSink sink(out);
  v->WriteTo(&sink);
  v->Release();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS-DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];

  // Frames: the first byte picks the piece size the target feeds.
  const auto frames = root / "fuzz_frame";
  Bytes b;
  EncodeHello(b, "kova-source", 2, 2);
  // The frame target feeds pieces of 1 + selector % 16 bytes, so 0 here means one byte at a time
  // and the 3 of the next seed means four.
  Save(frames, "hello", With(0, b));
  b.clear();
  EncodeWelcome(b, 2, 2, 2, 2);
  EncodeOk(b);
  Save(frames, "welcome-ok", With(3, b));
  b.clear();
  kivIpcError e;
  e.error_class = 2;
  e.module = "kovad";
  e.code = 7;
  e.arguments = {"kova-x"};
  e.text = "No endpoint";
  // A nested cause makes the encoder write a record inside a record, the recursive path of the
  // error decoder.
  e.cause = std::make_shared<kivIpcError>(kivIpcError{1, "kiv", 1, {}, "", nullptr});
  EncodeError(b, e);
  Save(frames, "error-with-cause", With(1, b));
  b.clear();
  EncodeAuth(b, 1, "ident", "password");
  EncodeActivate(b, 2);
  EncodePing(b, 7);
  EncodePong(b, 7);
  EncodeTransaction(b, 1, 2, "abc", 3);
  EncodeReply(b, 1, "r", 1);
  EncodeTransactionError(b, 2, e);
  Save(frames, "mixed", With(4, b));
  b.clear();
  Bytes data;
  IKIVVariant* v = Variant();
  v->SetString("42", -1);
  kovaAppendSetAttributePacket(data, "sys.cpu", "load", v);
  v->Release();
  // Three equal frames back to back, fed in 7-byte pieces (selector 6), make the parser find each
  // boundary inside a continuous run.
  for (int i = 0; i < 3; ++i) EncodePacket(b, 4, data.data(), data.size());
  Save(frames, "packets", With(6, b));

  // Values: the first byte picks the decoder (0 variant, 1 path, 2 path and
  // name, 3 set-attribute packet).
  const auto values = root / "fuzz_values";
  v = Variant();
  Save(values, "empty", With(0, VariantBytes(v)));
  v = Variant();
  v->SetBool(true);
  Save(values, "bool", With(0, VariantBytes(v)));
  v = Variant();
  v->SetInteger(-123456789);
  Save(values, "int", With(0, VariantBytes(v)));
  v = Variant();
  // All bits set is 18446744073709551615, the largest unsigned value and one no signed 64-bit
  // integer can hold.
  v->SetUnsigned(~0ull);
  Save(values, "uint", With(0, VariantBytes(v)));
  v = Variant();
  v->SetDouble(3.25);
  Save(values, "double", With(0, VariantBytes(v)));
  v = Variant();
  v->SetString("hello", -1);
  Save(values, "string", With(0, VariantBytes(v)));
  v = Variant();
  v->SetStringMsg("text", 12);
  Save(values, "string-msg", With(0, VariantBytes(v)));
  v = Variant();
  IKIVStringPack* pack = nullptr;
  if (create_IKIVStringPack(&pack)) {
    pack->Append("a");
    pack->Append("bc");
    v->SetStringPack(pack);
    pack->Release();
  }
  Save(values, "string-pack", With(0, VariantBytes(v)));
  v = Variant();
  v->SetStringPackMsg("a\tb", 3);
  Save(values, "string-pack-msg", With(0, VariantBytes(v)));
  b.clear();
  kovaAppendPathPacket(b, "sys.disk.root");
  Save(values, "path", With(1, b));
  b.clear();
  kovaAppendPathNamePacket(b, "sys", "uptime");
  Save(values, "path-name", With(2, b));
  Save(values, "set-attribute", With(3, data));

  // A server's side of a conversation: the first byte says where the bytes
  // start (0 in place of WELCOME, 1 after WELCOME and OK, 2 as the answer to
  // a transaction).
  const auto client = root / "fuzz_client";
  Bytes path_name;
  kovaAppendPathNamePacket(path_name, "sys", "load");
  b.clear();
  EncodeWelcome(b, 2, 2, 2, 2);
  EncodeOk(b);
  EncodePacket(b, 4, path_name.data(), path_name.size());
  // Selectors 0 to 2 also choose whole reads and a server that answers without waiting for HELLO,
  // since dividing them by 4 or by 32 gives 0. Waiting needs a byte such as 96, where 96 / 32 is
  // 3.
  Save(client, "handshake", With(0, b));
  b.clear();
  EncodeError(b, e);
  Save(client, "refused", With(0, b));
  b.clear();
  // WELCOME and OK are left out because the target puts them in front itself for every mode but 0.
  EncodePing(b, 3);
  EncodePacket(b, 1, path_name.data(), path_name.size());
  EncodePacket(b, 3, data.data(), data.size());
  EncodeError(b, e);
  Save(client, "viewer-stream", With(1, b));
  b.clear();
  // A packet and a reply numbered 7 come before the reply numbered 1, so the client meets other
  // frames while it waits for its answer.
  EncodePacket(b, 2, path_name.data(), path_name.size());
  EncodeReply(b, 7, "x", 1);
  EncodeReply(b, 1, "answer", 6);
  Save(client, "reply", With(2, b));
  b.clear();
  EncodeTransactionError(b, 1, e);
  Save(client, "transaction-error", With(2, b));

  // Alerts.
  const auto alerts = root / "fuzz_alert";
  IKOVAAlert* alert = nullptr;
  // Failing here returns 1 with the other three corpora already on disk.
  if (!kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert))) {
    std::fprintf(stderr, "no alert component\n");
    return 1;
  }
  b.clear();
  kovaAppendAlertPacket(b, alert);
  // No selector byte: the alert target decodes its input from the first byte.
  Save(alerts, "default", b);
  alert->SetSeverity(kovaAlertCritical);
  alert->SetId("host-1");
  alert->SetOrigin("sys.disk");
  alert->SetText("disk full");
  alert->SetTime(1700000000000000ull);
  v = Variant();
  v->SetUnsigned(12);
  alert->AddDetail("free-mb", v);
  v->SetString("/", -1);
  alert->AddDetail("mount", v);
  v->Release();
  b.clear();
  kovaAppendAlertPacket(b, alert);
  Save(alerts, "with-details", b);
  alert->Release();
  return 0;
}
