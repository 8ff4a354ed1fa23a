// The IP listener with TLS from the first byte: a handshake and a whole
// conversation over TLS, and the set-up errors that make it refuse to start.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kiv/ipc/ipc_settings.h"
#include "system/kiv_daemon.h"
#include "system/kiv_error.h"
#include "tests/ipc_server/test_support.h"

namespace ipctest {
namespace {

// A self-signed certificate for "localhost" and its key, as PEM files.
bool WriteSelfSigned(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return false;
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  // An issuer equal to the subject is what makes the certificate self-signed, so a client can load
  // cert.pem as its own trust anchor. The name belongs to cert and is not freed here.
  X509_set_issuer_name(cert, name);
  // The signature covers the fields set above, so signing has to come after them. X509_sign
  // returns the signature's length, or 0 on failure.
  bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
  FILE* f = std::fopen(cert_path.c_str(), "w");
  ok = ok && f != nullptr && PEM_write_X509(f, cert) == 1;
  if (f != nullptr) std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  ok = ok && f != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (f != nullptr) std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

class IpcServerTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kova-ipc-tls-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable array and not a
    // string literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    kivSetRunDirectory(dir_.c_str());
    kivSetDataDirectory(KOVA_DATA_DIR);
    ASSERT_TRUE(WriteSelfSigned(dir_ + "/cert.pem", dir_ + "/key.pem"));
    // A second, unrelated pair: other-key.pem is a well-formed key that does not match cert.pem.
    ASSERT_TRUE(WriteSelfSigned(dir_ + "/other-cert.pem", dir_ + "/other-key.pem"));
  }
  void TearDown() override {
    // A test that releases the server itself must set server_ to null, or it would be released a
    // second time here.
    if (server_ != nullptr) server_->Release();
    acceptor_.ReleaseHandlers();
    kiv::ipc::TEST_SetIpcSettings(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Puts the settings in place before the server is created. An empty name stays empty instead of
  // turning into the bare directory path. Unusable files do not fail here; they show up when
  // EnableIpListener is called.
  bool Create(const std::string& cert, const std::string& key) {
    settings_.tls_certificate = cert.empty() ? "" : dir_ + "/" + cert;
    settings_.tls_private_key = key.empty() ? "" : dir_ + "/" + key;
    kiv::ipc::TEST_SetIpcSettings(&settings_);
    if (!kivCreateIpcServer("kovad", &server_)) return false;
    server_->AttachAcceptor("kovad", &acceptor_);
    return true;
  }

  std::string dir_;
  kiv::ipc::IpcSettings settings_;
  Recorder recorder_;
  // Initialised from recorder_, so it must stay declared after it.
  TestAcceptor acceptor_{recorder_};
  IKIVIpcServer* server_ = nullptr;
};

// Reads one frame from a TLS connection.
bool ReadTlsFrame(SSL* ssl, RawFrame& frame) {
  // A frame starts with a four-byte little-endian size and a kind byte. The size counts the kind
  // byte, so 6, 0, 0, 0 announces the kind and five payload bytes.
  uint8 header[5];
  size_t got = 0;
  // SSL_read may return fewer bytes than asked for, so both loops go on until the part is
  // complete; zero or less means the connection ended or failed.
  while (got < sizeof(header)) {
    const int n = SSL_read(ssl, header + got, static_cast<int>(sizeof(header) - got));
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  const uint32 size = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32>(header[3]) << 24);
  frame.kind = header[4];
  frame.payload.resize(size - 1);
  got = 0;
  while (got < frame.payload.size()) {
    const int n = SSL_read(ssl, frame.payload.data() + got, static_cast<int>(frame.payload.size() - got));
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

TEST_F(IpcServerTlsTest, ConversationRunsOverTlsFromTheFirstByte) {
  ASSERT_TRUE(Create("cert.pem", "key.pem"));
  ASSERT_TRUE(server_->EnableIpListener(0));
  auto peer = RawPeer::ConnectTcp("127.0.0.1", server_->GetIpPort());
  ASSERT_NE(peer, nullptr);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, (dir_ + "/cert.pem").c_str(), nullptr), 1);
  // With SSL_VERIFY_PEER a certificate that does not verify fails SSL_connect, so the handshake
  // also proves which certificate the server sent.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, peer->fd());
  SSL_set1_host(ssl, "localhost");
  ASSERT_EQ(SSL_connect(ssl), 1) << ERR_error_string(ERR_get_error(), nullptr);

  // Four frames go out in one write and three replies are read back in order. The packet has no
  // reply of its own, so its arrival is checked through the recorder.
  const Bytes hello = Concat({Hello("test"), Activate(2), Packet(3, "secret data"), Ping(9)});
  ASSERT_EQ(SSL_write(ssl, hello.data(), static_cast<int>(hello.size())), static_cast<int>(hello.size()));
  RawFrame f;
  ASSERT_TRUE(ReadTlsFrame(ssl, f));
  EXPECT_EQ(f.kind, kWelcome);
  ASSERT_TRUE(ReadTlsFrame(ssl, f));
  EXPECT_EQ(f.kind, kOk);
  ASSERT_TRUE(ReadTlsFrame(ssl, f));
  EXPECT_EQ(f.kind, kPong);
  EXPECT_TRUE(recorder_.WaitForCount("0:packet:3:secret data", 1));

  // SSL_set_fd left the socket with peer, so SSL_free does not close it. The connection ends at
  // peer.reset(), and the server must report it lost without a TLS shutdown message.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  peer.reset();
  EXPECT_TRUE(recorder_.WaitForCount("0:lost", 1));
}

TEST_F(IpcServerTlsTest, PlainTextPeerOnATlsListenerIsDropped) {
  ASSERT_TRUE(Create("cert.pem", "key.pem"));
  ASSERT_TRUE(server_->EnableIpListener(0));
  auto peer = RawPeer::ConnectTcp("127.0.0.1", server_->GetIpPort());
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->Send(Hello("test")));
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(acceptor_.Handlers().empty());
}

TEST_F(IpcServerTlsTest, ReleaseDuringTlsHandshakesReturns) {
  ASSERT_TRUE(Create("cert.pem", "key.pem"));
  ASSERT_TRUE(server_->EnableIpListener(0));
  auto silent = RawPeer::ConnectTcp("127.0.0.1", server_->GetIpPort());  // never says a word
  auto partial = RawPeer::ConnectTcp("127.0.0.1", server_->GetIpPort());
  ASSERT_NE(silent, nullptr);
  ASSERT_NE(partial, nullptr);
  // The record header announces 0x0040, or 64, bytes and none follow, so the server is left
  // waiting in the middle of the handshake.
  ASSERT_TRUE(partial->Send(Bytes{0x16, 0x03, 0x01, 0x00, 0x40}));  // the start of a ClientHello
  server_->Release();
  server_ = nullptr;
  EXPECT_TRUE(silent->WaitClosed());
  EXPECT_TRUE(partial->WaitClosed());
}

TEST_F(IpcServerTlsTest, UnusableCertificateOrKeyMakesTheListenerFail) {
  struct Case {
    const char* cert;
    const char* key;
    const char* named;  // what the error names
  };
  const Case cases[] = {
      {"missing.pem", "key.pem", "missing.pem"},
      {"cert.pem", "missing-key.pem", "missing-key.pem"},
      {"cert.pem", "other-key.pem", "other-key.pem"},  // a key of another certificate
      {"cert.pem", "", "set together"},
      {"key.pem", "key.pem", "key.pem"},  // a key where the certificate belongs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " / " + c.key);
    // Each case gets a fresh server, and creating it succeeds even with bad file names; the
    // failure belongs to EnableIpListener.
    ASSERT_TRUE(Create(c.cert, c.key));
    EXPECT_FALSE(server_->EnableIpListener(0));
    bexSmartPointer<IKIVErrorMessage> error;
    ASSERT_TRUE(kivGetLastError(&error));
    // The code is the same for each case, so the text is what tells them apart.
    EXPECT_EQ(error->GetErrorCode(), 42u);
    kivString text;
    error->Describe(text);
    EXPECT_NE(text.str().find(c.named), std::string::npos) << text.str();
    server_->Release();
    server_ = nullptr;
  }
}

}  // namespace
}  // namespace ipctest
