// libFuzzer program for what the Reality client reads from a server. The first byte picks the
// reader and the piece size the bytes arrive in:
//   0: the record and message readers, whole and in pieces, and each message's parser;
//   1: a whole client handshake answered by the bytes (it must fail, having written nothing
//      after its hello but alerts);
//   2: the ClientHello reader (the test peer's), whose offsets must point inside the hello.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proxyengine/reality/hello.h"
#include "proxyengine/reality/reality.h"
#include "proxyengine/reality/record.h"
#include "testing/fuzzcheck/fuzzcheck.h"

namespace {

namespace rl = quilo::reality;
namespace base = quilo::base;
using quilo::fuzzcheck::Require;

struct Outcome {
  std::vector<std::string> records;
  std::vector<std::string> messages;
  bool failed = false;
};

void parse(const rl::Message& m) {
  switch (m.type) {
    case rl::HandshakeType::kServerHello:
      (void)rl::ParseServerHello(m.body());
      break;
    case rl::HandshakeType::kEncryptedExtensions:
      (void)rl::ParseEncryptedExtensions(m.body());
      break;
    case rl::HandshakeType::kCertificate:
      if (auto leaf = rl::ParseCertificateLeaf(m.body())) {
        Require(!leaf->empty() && leaf->size() < m.body().size(), "leaf inside its message");
      }
      break;
    case rl::HandshakeType::kCertificateVerify:
      (void)rl::ParseCertificateVerify(m.body());
      break;
    default:
      break;
  }
}

Outcome readAll(std::string_view data, size_t piece) {
  Outcome out;
  rl::RecordReader records;
  rl::MessageReader messages;
  for (size_t at = 0; at < data.size() && !out.failed; at += piece) {
    records.Feed(data.substr(at, piece));
    for (;;) {
      auto r = records.Next();
      if (!r) {
        out.failed = true;
        break;
      }
      if (!*r) break;
      Require((*r)->body.size() <= rl::kMaxCiphertext, "record within its cap");
      out.records.push_back((*r)->header + (*r)->body);
      if ((*r)->type != rl::ContentType::kHandshake) continue;
      messages.Feed((*r)->body);
      for (;;) {
        auto m = messages.Next();
        if (!m) {
          out.failed = true;
          break;
        }
        if (!*m) break;
        Require((*m)->raw.size() <= rl::kMaxHandshakeMessage + 4, "message within its cap");
        parse(**m);
        out.messages.push_back((*m)->raw);
      }
      if (out.failed) break;
    }
  }
  return out;
}

// Answers with the fuzz bytes, in pieces, and ends; keeps what the client writes.
class Answer final : public rl::Transport {
 public:
  Answer(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min({buf.size(), piece_, data_.size()});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }
  base::Error Write(std::span<const uint8_t> data) override {
    written_->append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  void CloseWrite() override {}
  void Abort() override {}
  std::string* written_ = nullptr;

 private:
  std::string_view data_;
  size_t piece_;
};

void handshake(std::string_view data, size_t piece) {
  static const std::string key = rl::GenerateKeyPair()->public_key;
  std::string written;
  auto answer = std::make_unique<Answer>(data, piece);
  answer->written_ = &written;
  rl::Options o;
  o.server_name = "fuzz.test";
  o.public_key = key;
  auto conn = rl::Conn::Handshake(base::Context::Background(), std::move(answer), o);
  // Forging the server's Finished would take the key: no input completes the handshake.
  Require(!conn, "no handshake completes");
  std::string_view w = written;
  Require(w.size() >= 5 && w[0] == 22, "the hello went first");
  size_t first = 5 + (static_cast<uint8_t>(w[3]) << 8 | static_cast<uint8_t>(w[4]));
  w.remove_prefix(std::min(first, w.size()));
  while (w.size() >= 5) {
    const size_t len = static_cast<uint8_t>(w[3]) << 8 | static_cast<uint8_t>(w[4]);
    Require(w[0] == 20 || (w[0] == 21 && len == 2) || (w[0] == 23 && len == 19),
            "only alerts after the hello");
    w.remove_prefix(std::min(w.size(), 5 + len));
  }
  Require(w.empty(), "whole records");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  const size_t piece = 1 + (data[0] >> 2);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode == 0) {
    Outcome whole = readAll(rest, rest.size() + 1);
    Outcome pieces = readAll(rest, piece);
    Require(whole.failed == pieces.failed, "pieces fail where the whole fails");
    Require(whole.records == pieces.records, "the same records in pieces");
    Require(whole.messages == pieces.messages, "the same messages in pieces");
  } else if (mode == 1) {
    handshake(rest, piece);
  } else if (auto h = rl::ParseClientHello(rest)) {
    Require(h->session_id_offset + h->session_id.size() <= rest.size(), "session id inside");
    Require(rest.substr(h->session_id_offset, h->session_id.size()) == h->session_id,
            "session id where it says");
  }
  return 0;
}
