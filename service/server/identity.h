// The identity stream behind Server::Key: length-prefixed items fed to a sink through one fixed
// scratch buffer, so building it costs no memory per item.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "service/server/server.h"

namespace quilo::server::internal {

// Sink: anything callable as sink(std::string_view piece).
template <typename Sink>
class IdentityWriter {
 public:
  // The sink is held by reference and called one last time from the destructor, so it must outlive
  // the writer.
  explicit IdentityWriter(Sink& sink) : sink_(sink) {}
  // The tail of the stream reaches the sink here: WriteIdentity never calls Flush itself, so its
  // output is complete only once its writer is destroyed.
  ~IdentityWriter() { Flush(); }
  IdentityWriter(const IdentityWriter&) = delete;
  IdentityWriter& operator=(const IdentityWriter&) = delete;

  // "<len(label)+len(value)>:<label><value>"
  void Text(std::string_view label, std::string_view value) {
    // The length covers label and value together: Text("flow=", "") writes "5:flow=". Because each
    // item states its size, a value that happens to contain text such as "9:port=" cannot be
    // mistaken for the start of another item.
    WriteLength(label.size() + value.size());
    Put(label);
    Put(value);
  }
  void Integer(std::string_view label, int64_t value) {
    // The longest int64, -9223372036854775808, takes a sign and 19 digits, exactly 20 characters.
    std::array<char, 20> digits;
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    (void)ec;  // 20 characters hold every int64
    std::string_view text(digits.data(), static_cast<size_t>(end - digits.data()));
    // The number is formatted first because its digit count enters the prefix: Integer("port=",
    // 443) writes "8:port=443".
    WriteLength(label.size() + text.size());
    Put(label);
    Put(text);
  }
  // Like Text with the value in ASCII lower case, without copying it.
  void LowerText(std::string_view label, std::string_view value) {
    // The length can be written ahead of the conversion because ASCII lowering replaces one byte
    // with one byte.
    WriteLength(label.size() + value.size());
    Put(label);
    for (char c : value) {
      // Bytes go in one at a time, past Put, so the full-buffer check is repeated here to keep the
      // index below 512.
      if (used_ == buffer_.size()) Flush();
      buffer_[used_++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
  }
  void Bool(std::string_view label, bool value) { Text(label, value ? "true" : "false"); }

  // The piece points into buffer_, which is overwritten afterwards, so a sink must use or copy it
  // during the call. An empty buffer makes no call, and a second Flush passes nothing twice.
  void Flush() {
    if (used_ > 0) sink_(std::string_view(buffer_.data(), used_));
    used_ = 0;
  }

 private:
  void WriteLength(size_t n) {
    std::array<char, 20> digits;
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), n);
    (void)ec;
    Put(std::string_view(digits.data(), static_cast<size_t>(end - digits.data())));
    Put(":");
  }
  // Cuts the input wherever the buffer fills: 600 bytes put into an empty buffer become 512, a
  // flush, then 88. Piece borders therefore carry no meaning, and a sink must treat the pieces as
  // one continuous stream.
  void Put(std::string_view bytes) {
    while (!bytes.empty()) {
      if (used_ == buffer_.size()) Flush();
      size_t n = std::min(bytes.size(), buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, bytes.data(), n);
      used_ += n;
      bytes.remove_prefix(n);
    }
  }

  Sink& sink_;
  std::array<char, 512> buffer_{};
  size_t used_ = 0;
};

// The labels, the order and the conditions below define the digest in Server::Key, so changing an
// item changes the key of the records that write it.
template <typename Sink>
void WriteIdentity(const Server& s, Sink& sink) {
  IdentityWriter<Sink> w(sink);
  w.Text("protocol=", s.ProtocolText());
  w.LowerText("address=", s.address);
  w.Integer("port=", s.port);
  w.Text("flow=", s.flow);
  w.Text("method=", s.method);
  w.Text("security=", s.security);
  w.Integer("alter_id=", s.alter_id);
  w.Text("transport=", s.transport.type);
  w.Text("transport_path=", s.transport.path);
  w.LowerText("transport_host=", s.transport.host);
  w.Text("transport_service_name=", s.transport.service_name);
  if (s.transport.type == "xhttp") w.Text("transport_mode=", s.transport.mode);
  w.Bool("tls=", s.tls.enabled);
  w.LowerText("tls_server_name=", s.tls.server_name);
  w.Bool("tls_insecure=", s.tls.insecure);
  w.Text("tls_fingerprint=", s.tls.fingerprint);
  // The count goes ahead of the unlabelled values and marks where the list ends: "h2" and
  // "http/1.1" give "16:tls_alpn_count=2", "2:h2", "8:http/1.1". The order of the list matters
  // too.
  w.Integer("tls_alpn_count=", static_cast<int64_t>(s.tls.alpn.size()));
  for (const auto& alpn : s.tls.alpn) w.Text("", alpn);
  // An absent block writes the same items as one with empty fields, here and for the other
  // optional blocks below.
  const Reality* reality = s.tls.reality ? &*s.tls.reality : nullptr;
  w.Text("reality_public_key=", reality ? std::string_view(reality->public_key) : "");
  w.Text("reality_short_id=", reality ? std::string_view(reality->short_id) : "");
  w.Text("hysteria2_obfs_type=", s.hysteria2 ? std::string_view(s.hysteria2->obfs_type) : "");
  w.Text("tuic_congestion_control=", s.tuic ? std::string_view(s.tuic->congestion_control) : "");
  w.Text("tuic_udp_relay_mode=", s.tuic ? std::string_view(s.tuic->udp_relay_mode) : "");
  const WireGuardOptions* wg = s.wireguard ? &*s.wireguard : nullptr;
  w.Text("wireguard_peer_public_key=", wg ? std::string_view(wg->peer_public_key) : "");
  w.Integer("wireguard_mtu=", wg ? wg->mtu : 0);
  w.Integer("wireguard_reserved_count=", wg ? static_cast<int64_t>(wg->reserved.size()) : 0);
  if (wg) {
    for (int64_t r : wg->reserved) w.Integer("", r);
  }
  // The protocol decides whether these items appear, not the presence of the block; a missing
  // block is written as zeros, like a default one.
  if (s.protocol == Protocol::kAmneziaWG) {
    AmneziaWGOptions a = s.amneziawg.value_or(AmneziaWGOptions{});
    w.Integer("amneziawg_jc=", a.jc);
    w.Integer("amneziawg_jmin=", a.jmin);
    w.Integer("amneziawg_jmax=", a.jmax);
    w.Integer("amneziawg_s1=", a.s1);
    w.Integer("amneziawg_s2=", a.s2);
    w.Integer("amneziawg_h1=", a.h1);
    w.Integer("amneziawg_h2=", a.h2);
    w.Integer("amneziawg_h3=", a.h3);
    w.Integer("amneziawg_h4=", a.h4);
  }
  if (s.protocol == Protocol::kMieru) {
    const MieruOptions* m = s.mieru ? &*s.mieru : nullptr;
    w.Text("mieru_profile=", m ? std::string_view(m->profile) : "");
    w.Text("mieru_transport=", m ? std::string_view(m->transport) : "");
    w.Integer("mieru_mtu=", m ? m->mtu : 0);
    w.Text("mieru_multiplexing=", m ? std::string_view(m->multiplexing) : "");
    w.Text("mieru_handshake_mode=", m ? std::string_view(m->handshake_mode) : "");
  }
}

}  // namespace quilo::server::internal
