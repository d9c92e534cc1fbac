// quilo-sign: embeds a code signature in a program or library, and checks one.
//
//   quilo-sign sign --cert CERT.pem --key KEY.pem [--chain CHAIN.pem] IN OUT
//   quilo-sign verify --roots ROOTS.pem FILE
//
// The key is an unencrypted PKCS#8 P-256 key. OUT is written atomically with IN's permission
// bits. verify prints the signer's subject and exits 0 when the signature holds, 1 otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/broken_pipe.h"
#include "base/fd.h"
#include "base/files.h"
#include "platform/authenticode/authenticode.h"

namespace {

using namespace quilo;

// Returns 2, so a caller can pass it straight on as the exit status and a script can tell a bad
// command line from the 1 that fail() gives.
int usage() {
  std::fputs(
      "usage: quilo-sign sign --cert CERT.pem --key KEY.pem [--chain CHAIN.pem] IN OUT\n"
      "       quilo-sign verify --roots ROOTS.pem FILE\n",
      stderr);
  return 2;
}

// Resolves against the working directory and folds "." and ".." in the text alone, without
// consulting the disk: from /w, "a/../b" becomes /w/b even if a is a symlink or does not exist.
std::string absolute(std::string_view path) {
  return std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
}

base::Result<std::string> readFile(std::string_view path, size_t cap) {
  return base::ReadFileCapped(absolute(path), cap);
}

// Returns 1 so that each failing step can report and leave in a single return statement.
int fail(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "quilo-sign: %s: %s\n", what.c_str(), err.Text().c_str());
  return 1;
}

int sign(int argc, char** argv) {
  std::string cert, key, chain, in, out;
  int i = 2;
  // Takes options in pairs and stops at the first argument without "--", leaving i at IN. For
  // "sign --cert c --key k a b", argc is 8 and i goes 2, 4, 6, so the check below sees 6 + 2 == 8.
  // A repeated option overrides the earlier value.
  for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
    const std::string_view opt = argv[i];
    if (opt == "--cert") {
      cert = argv[i + 1];
    } else if (opt == "--key") {
      key = argv[i + 1];
    } else if (opt == "--chain") {
      chain = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (cert.empty() || key.empty() || i + 2 != argc) return usage();
  in = argv[i];
  out = argv[i + 1];

  auto cert_pem = readFile(cert, 1 << 20);
  if (!cert_pem) return fail(cert, cert_pem.error());
  auto certificate = base::Certificate::FromPem(*cert_pem);
  if (!certificate) return fail(cert, certificate.error());
  auto key_pem = readFile(key, 1 << 20);
  if (!key_pem) return fail(key, key_pem.error());
  auto private_key = base::EcPrivateKey::FromPkcs8Pem(*key_pem);
  // Runs before the parse result is checked, so the PEM text of the key is wiped on the failure
  // path too.
  base::Wipe(*key_pem);
  if (!private_key) return fail(key, private_key.error());
  authenticode::Signer signer{*certificate, *private_key, {}};
  if (!chain.empty()) {
    auto chain_pem = readFile(chain, 1 << 20);
    if (!chain_pem) return fail(chain, chain_pem.error());
    auto certs = base::Certificate::ParsePemBundle(*chain_pem);
    if (!certs) return fail(chain, certs.error());
    signer.intermediates = std::move(*certs);
  }

  // The size_t operand matters: 1 << 31 does not fit in a 32-bit int.
  auto content = readFile(in, size_t{1} << 31);
  if (!content) return fail(in, content.error());
  auto signed_bytes = authenticode::Sign(*content, signer);
  if (!signed_bytes) return fail(in, signed_bytes.error());
  struct stat st {};
  const std::string in_path = absolute(in);
  // The mask keeps only the rwx bits, so 04755 becomes 0755 and setuid, setgid and sticky are not
  // carried over. If stat fails, 0755 is used.
  const uint32_t mode = ::stat(in_path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0755;
  if (base::Error err = base::AtomicWrite(absolute(out), *signed_bytes, mode)) {
    return fail(out, err);
  }
  return 0;
}

int verify(int argc, char** argv) {
  // The five are the program name, "verify", "--roots", ROOTS and FILE, in that fixed order.
  if (argc != 5 || std::string_view(argv[2]) != "--roots") return usage();
  auto roots_pem = readFile(argv[3], 1 << 20);
  if (!roots_pem) return fail(argv[3], roots_pem.error());
  base::RootPool roots;
  if (base::Error err = roots.AddPem(*roots_pem)) return fail(argv[3], err);
  const std::string path = absolute(argv[4]);
  // O_NOFOLLOW makes open fail if the last path component is a symlink; symlinked parent
  // directories are still followed.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(path, base::OsErr("open", path, errno));
  auto signer = authenticode::VerifyFd(fd.get(), roots);
  if (!signer) return fail(path, signer.error());
  std::printf("%s\n", signer->Subject().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  quilo::base::IgnoreBrokenPipe();
  if (argc < 2) return usage();
  const std::string_view cmd = argv[1];
  if (cmd == "sign") return sign(argc, argv);
  if (cmd == "verify") return verify(argc, argv);
  return usage();
}
