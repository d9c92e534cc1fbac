// Embedded code signatures.
//
// A signed file is its content followed by a trailer: a detached CMS SignedData over the
// content (DER), the signature's length as 8 bytes little-endian, and the 8-byte magic
// "QSIGNv1\n". The signer's certificate (and any intermediates) travel inside the signature; it
// must chain to one of the given trust roots, be valid at the check time and carry the
// code-signing extended key usage. Nothing is fetched from the network and revocation is not
// checked. Files are checked through an open descriptor, so the file checked is the file that
// the caller goes on to use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"

namespace quilo::authenticode {

// The file has no trailer at all.
inline const base::Error ErrNoSignature = base::Error::New("file carries no signature");
// The trailer or the signature is malformed, or the content does not match it.
inline const base::Error ErrBadSignature = base::Error::New("file signature is not valid");
// The signature matches, but its signer does not chain to a trust root, is not valid at the
// check time or is not a code-signing certificate.
inline const base::Error ErrUntrustedSigner = base::Error::New("file signer is not trusted");

inline constexpr std::string_view kMagic = "QSIGNv1\n";
inline constexpr size_t kTrailerSize = 16;  // length and magic
inline constexpr size_t kMaxSignature = 64 * 1024;

struct Signer {
  base::Certificate certificate;
  base::EcPrivateKey key;
  std::vector<base::Certificate> intermediates;
};

// The signed form of content: content, signature, length, magic. Content that already carries a
// trailer is refused (ErrBadSignature): a file is signed once.
base::Result<std::string> Sign(std::string_view content, const Signer& signer);

// The bytes a signed file covers, that is everything before its trailer; ErrNoSignature when it
// has none.
base::Result<std::string_view> SignedContent(std::string_view file);

// Checks the signature of the regular file open at fd (read with pread; the file offset is left
// alone) against roots at `at` (now when not given) and returns the signer's certificate.
base::Result<base::Certificate> VerifyFd(int fd, const base::RootPool& roots,
                                         std::optional<base::Time> at = std::nullopt);
// The same for bytes in memory.
base::Result<base::Certificate> VerifyBytes(std::string_view file, const base::RootPool& roots,
                                            std::optional<base::Time> at = std::nullopt);

// The organisation (O) entries of the certificate's subject, in order, as UTF-8.
std::vector<std::string> SubjectOrganizations(const base::Certificate& certificate);

// The machine's code-signing trust roots: the PEM bundle at the build-time path
// QUILO_CODE_SIGNING_ROOTS, which must be a regular file owned by root and writable by no one
// else in folders that are too (base::OpenRootOwnedFile: base::ErrUnsafeFile, ErrUnsafeFolder
// or ErrUnsafePath otherwise). A missing file gives an empty pool, which trusts no signer.
base::Result<base::RootPool> SystemRoots();
std::string_view SystemRootsPath();

}  // namespace quilo::authenticode
