/*
 * Answers each reality call with a fixed result, reading no arguments and keeping no state, so
 * calls need no order. Functions returning a base::Result fail with the error of their group:
 * ErrOptions for keys and short ids, ErrHandshake for the connection, ErrHello for hellos,
 * ErrSealed for session ids.
 */
#include "proxyengine/reality/auth.h"
#include "proxyengine/reality/hello.h"
#include "proxyengine/reality/reality.h"

namespace quilo::reality {

base::Result<std::string> ParsePublicKey(std::string_view) { return base::Fail(ErrOptions); }
base::Result<std::string> ParseShortId(std::string_view) { return base::Fail(ErrOptions); }
base::Result<KeyPair> GenerateKeyPair() { return base::Fail(ErrOptions); }
base::Result<std::string> PublicKeyOf(std::string_view) { return base::Fail(ErrOptions); }
// The transport is passed by value, so it is destroyed with the failed call and the caller can't
// go on using it.
base::Result<std::unique_ptr<Conn>> Conn::Handshake(const base::Context&,
                                                    std::unique_ptr<Transport>, const Options&) {
  return base::Fail(ErrHandshake);
}
base::Result<BuiltHello> BuildClientHello(const HelloSpec&) { return base::Fail(ErrHello); }
base::Result<ParsedHello> ParseClientHello(std::string_view) { return base::Fail(ErrHello); }
base::Result<std::string> X25519(std::string_view, std::string_view) {
  return base::Fail(ErrOptions);
}
base::Result<std::string> AuthKey(std::string_view, std::string_view) {
  return base::Fail(ErrOptions);
}
base::Result<std::string> SealSessionId(std::string_view, std::string_view, const Claim&,
                                        std::string_view) {
  return base::Fail(ErrSealed);
}
base::Result<Claim> OpenSessionId(std::string_view, std::string_view, std::string_view, size_t) {
  return base::Fail(ErrSealed);
}
// This function and the next return a plain string, so their empty result carries no error.
std::string CertificateBinding(std::string_view, std::string_view) { return {}; }
std::string PaddedShortId(std::string_view) { return {}; }

}  // namespace quilo::reality
