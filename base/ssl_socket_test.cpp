#include "base/ssl_socket.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/broken_pipe.h"
#include "base/openssl_errors.h"
#include "testing/testca/testca.h"

namespace quilo::base {
namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

SslCtx serverContext(const testca::Issued& leaf) {
  SslCtx ctx(SSL_CTX_new(TLS_server_method()));
  BIO* cert = BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size()));
  BIO* key = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
  X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), x), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), k), 1);
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cert);
  BIO_free(key);
  return ctx;
}

// TLS runs over the socket both ways, and once the peer is gone a write fails with EPIPE.
// SIGPIPE keeps its default disposition here: a write that raised it would end the process.
TEST(SslSocketTest, CarriesTlsAndAWriteToAGonePeerFailsWithoutASignal) {
  DefaultBrokenPipe default_disposition;
  auto ca = testca::TestCA::Make();
  ASSERT_TRUE(ca) << ca.error().Text();
  auto leaf = ca->IssueServer({"peer.test"});
  ASSERT_TRUE(leaf) << leaf.error().Text();
  SslCtx server_ctx = serverContext(*leaf);
  SslCtx client_ctx(SSL_CTX_new(TLS_client_method()));
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);

  std::string heard;
  std::thread client([&] {
    SSL* ssl = SSL_new(client_ctx.get());
    EXPECT_TRUE(SslSetSocket(ssl, fds[1]));
    EXPECT_EQ(SSL_connect(ssl), 1);
    char buf[16];
    int n = SSL_read(ssl, buf, sizeof(buf));
    if (n > 0) heard.assign(buf, static_cast<size_t>(n));
    SSL_free(ssl);
    close(fds[1]);  // SSL_free leaves the socket to us
  });
  SSL* ssl = SSL_new(server_ctx.get());
  ASSERT_TRUE(SslSetSocket(ssl, fds[0]));
  EXPECT_EQ(SSL_get_fd(ssl), fds[0]);
  EXPECT_EQ(SSL_accept(ssl), 1);
  EXPECT_EQ(SSL_write(ssl, "hello", 5), 5);
  client.join();
  EXPECT_EQ(heard, "hello");

  std::vector<char> large(1 << 20, 'x');
  int r = SSL_write(ssl, large.data(), static_cast<int>(large.size()));
  EXPECT_LE(r, 0);
  EXPECT_EQ(SSL_get_error(ssl, r), SSL_ERROR_SYSCALL);
  // The socket itself, once more: EPIPE, no signal.
  EXPECT_LE(BIO_write(SSL_get_wbio(ssl), "x", 1), 0);
  EXPECT_EQ(errno, EPIPE);
  SSL_free(ssl);
  ClearOpenSslErrors();
  close(fds[0]);
}

}  // namespace
}  // namespace quilo::base
