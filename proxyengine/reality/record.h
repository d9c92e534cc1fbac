// The record layer's framing and the handshake messages a client reads, as pure functions over
// bytes. Internal to this library, its tests and its fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quilo::reality {

enum class ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

enum class HandshakeType : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
  kKeyUpdate = 24,
};

inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr size_t kMaxPlaintext = 1 << 14;
inline constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;

// The TLS alerts this client sends.
enum class Alert : uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kIllegalParameter = 47,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInternalError = 80,
};

struct Record {
  ContentType type;
  std::string header;  // the five bytes, the AEAD's additional data
  std::string body;
};

// Cuts records out of the bytes received, in any split. A header with an unknown type, another
// major version or a length over kMaxCiphertext is ErrRecord; so is any later call.
class RecordReader {
 public:
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole record, or nothing until more bytes come.
  base::Result<std::optional<Record>> Next();
  // Bytes received and not yet part of a returned record.
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
  bool failed_ = false;
};

struct Message {
  HandshakeType type;
  std::string raw;  // header and body, for the transcript
  std::string_view body() const { return std::string_view(raw).substr(4); }
};

// Joins handshake messages that records split or pack together. A message over
// kMaxHandshakeMessage is ErrRecord.
class MessageReader {
 public:
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  base::Result<std::optional<Message>> Next();
  bool empty() const { return buf_.size() == pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
};

// The fields of a ServerHello (or a hello retry request: retry is set).
struct ServerHello {
  uint16_t legacy_version = 0;
  std::string random;
  std::string session_id;
  uint16_t cipher_suite = 0;
  uint8_t compression = 0;
  bool retry = false;
  std::optional<uint16_t> selected_version;
  uint16_t key_share_group = 0;
  std::string key_share;
};
base::Result<ServerHello> ParseServerHello(std::string_view body);

// The ALPN protocol the server chose ("" for none).
base::Result<std::string> ParseEncryptedExtensions(std::string_view body);

// The leaf certificate's DER (the first entry); ErrRecord for a malformed list, a list with a
// request context, or one without any certificate.
base::Result<std::string> ParseCertificateLeaf(std::string_view body);
// Every certificate's DER in the order sent (the leaf first); errors as ParseCertificateLeaf.
base::Result<std::vector<std::string>> ParseCertificateChain(std::string_view body);

struct CertificateVerify {
  uint16_t scheme = 0;
  std::string signature;
};
base::Result<CertificateVerify> ParseCertificateVerify(std::string_view body);

}  // namespace quilo::reality
