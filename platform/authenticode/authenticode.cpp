#include "platform/authenticode/authenticode.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "base/fd.h"
#include "base/files.h"
#include "base/openssl_errors.h"
#include "base/openssl_ptr.h"
#include "platform/fileinfo/fileinfo.h"

#ifndef QUILO_CODE_SIGNING_ROOTS
#define QUILO_CODE_SIGNING_ROOTS "/etc/quilo/code-signing-roots.pem"
#endif

namespace quilo::authenticode {

namespace {

using base::BioPtr;
using CmsPtr = base::OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using CertStackPtr =
    std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509) * s) { sk_X509_free(s); })>;

BioPtr memBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The content for CMS_verify behind a buffering filter: handed a memory BIO directly, OpenSSL
// 3.0 makes a copy of it that a failed verification never frees.
BioPtr contentBio(std::string_view data) {
  BIO* mem = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  BIO* buffer = BIO_new(BIO_f_buffer());
  if (!mem || !buffer) {
    BIO_free(mem);
    BIO_free(buffer);
    return nullptr;
  }
  return BioPtr(BIO_push(buffer, mem));
}

void putLength(std::string& out, uint64_t n) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

uint64_t getLength(std::string_view bytes) {
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
  return n;
}

// The trailer of a file whose last kTrailerSize bytes are `tail` and whose size is `size`.
base::Result<size_t> signatureSize(std::string_view tail, uint64_t size) {
  if (size < kTrailerSize || tail.substr(8) != kMagic) return base::Fail(ErrNoSignature);
  const uint64_t len = getLength(tail.substr(0, 8));
  if (len == 0 || len > kMaxSignature || len > size - kTrailerSize) {
    return base::Fail(ErrBadSignature);
  }
  return static_cast<size_t>(len);
}

// A source of the signed content for CMS_verify: the content itself, or nothing (the second
// pass, which checks the signer's chain only).
using ContentSource = std::function<BioPtr()>;

base::Result<base::Certificate> verify(const ContentSource& content, std::string_view signature,
                                       const base::RootPool& roots, std::optional<base::Time> at) {
  base::OpenSslErrorScope scope;
  BioPtr sig_bio = memBio(signature);
  if (!sig_bio) return base::Fail(base::ErrCryptoFailure);
  CmsPtr cms(d2i_CMS_bio(sig_bio.get(), nullptr));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    return base::Fail(ErrBadSignature);
  }
  // Detached: the content is the file, never a copy inside the signature.
  ASN1_OCTET_STRING** embedded = CMS_get0_content(cms.get());
  if (embedded && *embedded) return base::Fail(ErrBadSignature);
  if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
    return base::Fail(ErrBadSignature);
  }

  // First the signature over the content alone, so that a changed byte reads as a bad
  // signature, not as an untrusted signer.
  {
    BioPtr data = content();
    if (!data) return base::Fail(base::ErrCryptoFailure);
    if (CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
      return base::Fail(ErrBadSignature);
    }
  }

  CertStackPtr signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) return base::Fail(ErrBadSignature);
  X509* leaf = sk_X509_value(signers.get(), 0);
  // A code-signing certificate: the extended key usage must name code signing, and a key usage,
  // when present, must allow signatures.
  if (!(X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) ||
      !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN)) {
    return base::Fail(ErrUntrustedSigner);
  }
  if ((X509_get_extension_flags(leaf) & EXFLAG_KUSAGE) &&
      !(X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE)) {
    return base::Fail(ErrUntrustedSigner);
  }

  base::Result<base::X509StorePtr> store = roots.NewStore();
  if (!store) return base::Fail(store.error());
  // The chain is judged by its own rules here; the S/MIME purpose CMS checks by default does
  // not apply to code.
  X509_STORE_set_purpose(store->get(), X509_PURPOSE_ANY);
  if (at) {
    X509_VERIFY_PARAM* param = X509_STORE_get0_param(store->get());
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(at->Unix()));
  }
  // The content was proven above: this pass judges the signer's chain and reads no content (its
  // digest over the empty input is not compared), so a large file is read once.
  BioPtr data = contentBio(std::string_view("", 0));
  if (!data) return base::Fail(base::ErrCryptoFailure);
  if (CMS_verify(cms.get(), nullptr, store->get(), data.get(), nullptr,
                 CMS_BINARY | CMS_NO_CONTENT_VERIFY) != 1) {
    return base::Fail(ErrUntrustedSigner);
  }

  unsigned char* der = nullptr;
  const int len = i2d_X509(leaf, &der);
  if (len <= 0) return base::Fail(base::ErrCryptoFailure);
  std::string der_bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return base::Certificate::FromDer(der_bytes);
}

// A read-only source BIO over the bytes [0, size) of the file open at fd, read with pread in the
// chunks CMS asks for (the file offset is left alone), so the content is streamed through the
// digest and never held whole. A file that shrinks under it ends early, and then the digest
// differs.
struct PreadSource {
  int fd;
  uint64_t offset;
  uint64_t size;
};

int preadSourceRead(BIO* bio, char* out, int want) {
  auto* src = static_cast<PreadSource*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (src == nullptr || want <= 0) return 0;
  const uint64_t left = src->size - src->offset;
  if (left == 0) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(want)));
  base::Result<size_t> got = fileinfo::ReadAt(src->fd, out, n, src->offset);
  if (!got) return -1;
  src->offset += *got;
  return static_cast<int>(*got);
}

long preadSourceCtrl(BIO* bio, int cmd, long, void*) {
  auto* src = static_cast<PreadSource*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_EOF:
      return src == nullptr || src->offset >= src->size ? 1 : 0;
    case BIO_CTRL_PENDING:
      return src == nullptr ? 0 : static_cast<long>(std::min<uint64_t>(src->size - src->offset, 1u << 30));
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int preadSourceDestroy(BIO* bio) {
  delete static_cast<PreadSource*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* preadMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quilo pread");
    if (m != nullptr) {
      BIO_meth_set_read(m, preadSourceRead);
      BIO_meth_set_ctrl(m, preadSourceCtrl);
      BIO_meth_set_destroy(m, preadSourceDestroy);
    }
    return m;
  }();
  return method;
}

BioPtr preadBio(int fd, uint64_t size) {
  const BIO_METHOD* method = preadMethod();
  if (method == nullptr) return nullptr;
  BioPtr bio(BIO_new(method));
  if (!bio) return nullptr;
  BIO_set_data(bio.get(), new PreadSource{fd, 0, size});
  BIO_set_init(bio.get(), 1);
  return bio;
}

base::Error preadAll(int fd, char* out, size_t n, uint64_t offset) {
  while (n > 0) {
    base::Result<size_t> r = fileinfo::ReadAt(fd, out, n, offset);
    if (!r) return r.error();
    if (*r == 0) return ErrBadSignature;  // the file shrank under us
    out += *r;
    n -= *r;
    offset += *r;
  }
  return {};
}

}  // namespace

base::Result<std::string_view> SignedContent(std::string_view file) {
  if (file.size() < kTrailerSize) return base::Fail(ErrNoSignature);
  base::Result<size_t> len = signatureSize(file.substr(file.size() - kTrailerSize), file.size());
  if (!len) return base::Fail(len.error());
  return file.substr(0, file.size() - kTrailerSize - *len);
}

base::Result<std::string> Sign(std::string_view content, const Signer& signer) {
  if (SignedContent(content).has_value()) return base::Fail(ErrBadSignature);
  base::OpenSslErrorScope scope;
  CertStackPtr extra(sk_X509_new_null());
  if (!extra) return base::Fail(base::ErrCryptoFailure);
  for (const base::Certificate& c : signer.intermediates) {
    if (!sk_X509_push(extra.get(), c.native())) return base::Fail(base::ErrCryptoFailure);
  }
  BioPtr data = memBio(content);
  if (!data) return base::Fail(base::ErrCryptoFailure);
  CmsPtr cms(CMS_sign(signer.certificate.native(), signer.key.native(), extra.get(), data.get(),
                      CMS_DETACHED | CMS_BINARY));
  if (!cms) return base::Fail(ErrBadSignature);
  unsigned char* der = nullptr;
  const int len = i2d_CMS_ContentInfo(cms.get(), &der);
  if (len <= 0) return base::Fail(base::ErrCryptoFailure);
  if (static_cast<size_t>(len) > kMaxSignature) {
    OPENSSL_free(der);
    return base::Fail(ErrBadSignature);
  }
  std::string out;
  out.reserve(content.size() + static_cast<size_t>(len) + kTrailerSize);
  out.append(content);
  out.append(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  putLength(out, static_cast<uint64_t>(len));
  out.append(kMagic);
  return out;
}

base::Result<base::Certificate> VerifyBytes(std::string_view file, const base::RootPool& roots,
                                            std::optional<base::Time> at) {
  base::Result<std::string_view> content = SignedContent(file);
  if (!content) return base::Fail(content.error());
  const std::string_view signature =
      file.substr(content->size(), file.size() - kTrailerSize - content->size());
  return verify([c = *content] { return contentBio(c); }, signature, roots, at);
}

base::Result<base::Certificate> VerifyFd(int fd, const base::RootPool& roots,
                                         std::optional<base::Time> at) {
  base::Result<fileinfo::FileInfo> info = fileinfo::StatFd(fd);
  if (!info) return base::Fail(info.error());
  if (!info->regular) return base::Fail(base::ErrNotRegularFile);
  const uint64_t size = static_cast<uint64_t>(info->size);
  if (size < kTrailerSize) return base::Fail(ErrNoSignature);
  std::string tail(kTrailerSize, '\0');
  if (base::Error err = preadAll(fd, tail.data(), kTrailerSize, size - kTrailerSize)) {
    return base::Fail(err);
  }
  base::Result<size_t> len = signatureSize(tail, size);
  if (!len) return base::Fail(len.error());
  const uint64_t content_size = size - kTrailerSize - *len;
  // Only the signature is read into memory (at most kMaxSignature bytes); the content is streamed.
  std::string signature(*len, '\0');
  if (base::Error err = preadAll(fd, signature.data(), signature.size(), content_size)) {
    return base::Fail(err);
  }
  return verify([fd, content_size] { return preadBio(fd, content_size); }, signature, roots, at);
}

std::vector<std::string> SubjectOrganizations(const base::Certificate& certificate) {
  std::vector<std::string> out;
  X509_NAME* name = X509_get_subject_name(certificate.native());
  if (!name) return out;
  for (int i = X509_NAME_get_index_by_NID(name, NID_organizationName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_organizationName, i)) {
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    const int len = value ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
    if (len < 0) continue;
    out.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
  }
  return out;
}

std::string_view SystemRootsPath() { return QUILO_CODE_SIGNING_ROOTS; }

base::Result<base::RootPool> SystemRoots() {
  const std::string path(SystemRootsPath());
  base::RootPool pool;
  // The roots decide which programs are trusted: the bundle and every folder above it must be
  // root's and writable by no one else (the folders above its own may be sticky).
  base::Result<base::UniqueFd> file = base::OpenRootOwnedFile(path, base::ParentPath(path));
  if (!file) {
    if (base::IsNotExist(file.error())) return pool;
    return base::Fail(file.error());
  }
  base::Result<std::string> pem = base::ReadFdCapped(file->get(), 1 << 20);
  if (!pem) return base::Fail(pem.error());
  if (base::Error err = pool.AddPem(*pem)) return base::Fail(err);
  return pool;
}

}  // namespace quilo::authenticode
