#include "platform/authenticode/testing/code_signing_ca.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "core/base/files.h"

namespace quilo::authenticode::testing {

namespace {

base::Error run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    return base::Error::New("command failed: " + command);
  }
  return {};
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

base::Result<CodeSigningCA> CodeSigningCA::Make(const std::string& folder) {
  CodeSigningCA ca;
  ca.folder_ = folder;
  if (auto f = base::MakeFolders(folder, 0700); !f) return base::Fail(f.error());
  const std::string key = quote(folder + "/root.key"), cert = quote(folder + "/root.pem");
  if (base::Error err = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                            "-keyout " +
                            key + " -out " + cert +
                            " -days 2 -subj '/CN=Quilo Test Code Signing Root' "
                            "-addext basicConstraints=critical,CA:TRUE "
                            "-addext keyUsage=critical,keyCertSign")) {
    return base::Fail(err);
  }
  base::Result<std::string> pem = base::ReadFileCapped(folder + "/root.pem", 1 << 16);
  if (!pem) return base::Fail(pem.error());
  base::Result<base::Certificate> root = base::Certificate::FromPem(*pem);
  if (!root) return base::Fail(root.error());
  ca.root_ = std::move(*root);
  return ca;
}

base::Result<Signer> CodeSigningCA::Issue(const std::string& common_name,
                                          const std::string& extended_key_usage) const {
  const std::string base = folder_ + "/" + common_name;
  const std::string ext = base + ".ext";
  if (base::Error err = base::AtomicWrite(ext,
                                          "basicConstraints=critical,CA:FALSE\n"
                                          "keyUsage=critical,digitalSignature\n"
                                          "extendedKeyUsage=" +
                                              extended_key_usage + "\n")) {
    return base::Fail(err);
  }
  if (base::Error err =
          run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
              quote(base + ".key") + " -out " + quote(base + ".csr") + " -subj " +
              quote("/CN=" + common_name + "/O=Quilo Tests"))) {
    return base::Fail(err);
  }
  if (base::Error err = run("openssl x509 -req -in " + quote(base + ".csr") + " -CA " +
                            quote(folder_ + "/root.pem") + " -CAkey " +
                            quote(folder_ + "/root.key") + " -CAcreateserial -days 1 -out " +
                            quote(base + ".pem") + " -extfile " + quote(ext))) {
    return base::Fail(err);
  }
  base::Result<std::string> cert_pem = base::ReadFileCapped(base + ".pem", 1 << 16);
  base::Result<std::string> key_pem = base::ReadFileCapped(base + ".key", 1 << 16);
  if (!cert_pem || !key_pem) return base::Fail(base::Error::New("certificate files missing"));
  base::Result<base::Certificate> cert = base::Certificate::FromPem(*cert_pem);
  base::Result<base::EcPrivateKey> key = base::EcPrivateKey::FromPkcs8Pem(*key_pem);
  if (!cert || !key) return base::Fail(base::Error::New("certificate files do not parse"));
  return Signer{*cert, *key, {}};
}

// Making a CA takes a few openssl runs; one serves every test of a program.
const base::Result<CodeSigningCA>& SharedCA() {
  static std::string folder;
  static base::Result<CodeSigningCA> ca = [] {
    char tmpl[] = "/tmp/quilo-codesign-XXXXXX";
    if (!::mkdtemp(tmpl))
      return base::Result<CodeSigningCA>(base::Fail(base::Error::New("mkdtemp")));
    folder = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    });
    return CodeSigningCA::Make(folder);
  }();
  return ca;
}

}  // namespace quilo::authenticode::testing
