/*
 * Runs Download against a test server that publishes one signed package and can be told to answer
 * a coming request wrongly. The fixture signs a release for generated bytes, passes it through
 * Verify, publishes the bytes under the path of its URL and builds a client that trusts the
 * server's CA. Tests then compare the returned result, the files left in the folder and the
 * requests the server recorded. Tests of a broken resume call dropMidBody first and queue their
 * faults after it, because the drop uses up a fault of its own. checkFile is tested apart, without
 * a server.
 */
#include "core/update/download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "core/update/testing/release_signer.h"
#include "testing/releaseserver/releaseserver.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::update {
namespace {

namespace fs = std::filesystem;
using releaseserver::Fault;
using releaseserver::ReleaseServer;
using testing::ReleaseSigner;

// Bytes that differ from offset to offset, so that a resume from the wrong place shows.
std::string packageBytes(size_t n) {
  std::string out(n, '\0');
  // A fixed start value gives the same bytes on every run; the uint32_t arithmetic wraps modulo
  // 2^32.
  uint32_t x = 0x12345678;
  for (char& c : out) {
    x = x * 1664525 + 1013904223;
    // Takes the top eight bits, since the low bits of such a generator have short cycles: with an
    // odd factor and an odd addend the lowest bit merely alternates.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Looks at the entry itself and does not follow a symbolic link, so a dangling link counts as
// present. A path that is missing or cannot be examined gives false, not an exception.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// GoogleTest builds a new fixture for each test, so queued faults and recorded requests do not
// carry over. Tests that loop over cases share one fixture and must reset the folder and the
// request list themselves.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ReleaseSigner::Make();
    ASSERT_TRUE(s.has_value());
    signer_.emplace(std::move(*s));
    auto server = ReleaseServer::Start("https://updates.example.test");
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);

    // 307217 bytes: an odd length, so a body read in even-sized blocks ends with a short one.
    package_ = packageBytes(300 * 1024 + 17);
    const base::Time now = *base::ParseRFC3339("2026-06-01T12:00:00Z");
    Release r = signer_->MakeRelease(7, now);
    // Size and digest have to be set before Encode, because the signature covers the encoded text.
    r.package_size = static_cast<int64_t>(package_.size());
    r.package_sha256 = base::Sha256Hex(package_);
    const std::string bytes = signer_->Encode(r);
    // An installed sequence of 0 lets a release with any higher sequence pass the downgrade check.
    // Going through Verify is the way to fill a VerifiedRelease, whose fields are private.
    auto v = Verify(bytes, signer_->Sign(bytes), now, signer_->policy(), 0);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    release_ = *v;
    path_ = base::ParseHttpsUrl(r.package_url)->path;
    server_->Publish(path_, package_, "\"v1\"");

    // The policy inside release_ was copied during Verify, so the root added here reaches the
    // client alone.
    TrustPolicy p = signer_->policy();
    p.root_cas.emplace();
    ASSERT_FALSE(p.root_cas->AddPem(server_->ca().cert_pem()));
    // Names under .test do not resolve in public DNS, so the client needs the server's resolver
    // and connect target.
    const http::Transport::Options o = server_->TransportOptions();
    client_ = HTTPClient(p, {o.resolver, o.connect_to});
    folder_ = dir_.File("downloads/7");
  }

  // Uses a background context and no progress callback; tests that need either call Download
  // directly.
  base::Result<std::string> download() {
    return Download(base::Context::Background(), &client_, folder_, nullptr, release_);
  }
  std::string partial() const { return folder_ + "/package.partial"; }
  std::string record() const { return folder_ + "/package.partial.json"; }
  std::string zip() const { return folder_ + "/package.zip"; }
  std::vector<releaseserver::Recorded> requests() const { return server_->Requests(path_); }

  // A first download cut off mid-body: leaves the partial file and its record.
  void dropMidBody() {
    server_->Next(path_, Fault::kDropMidBody);
    auto first = download();
    ASSERT_FALSE(first.has_value());
    // A cut connection must not count as ErrPackage, and both files must survive it, since the
    // next call resumes from them.
    EXPECT_FALSE(base::Is(first.error(), ErrPackage)) << first.error().Text();
    ASSERT_TRUE(exists(partial()));
    ASSERT_TRUE(exists(record()));
    // Read from disk because the tests compute the expected Range from it. The bounds below make
    // sure that there is something to resume from and something left to fetch.
    partial_size_ = static_cast<int64_t>(fs::file_size(partial()));
    ASSERT_GT(partial_size_, 0);
    ASSERT_LT(partial_size_, static_cast<int64_t>(package_.size()));
  }

  void expectPackage(const base::Result<std::string>& got) {
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, zip());
    // The cap leaves room for one byte beyond the package, so an overlong file is not cut down to
    // a match.
    auto bytes = base::ReadFileCapped(zip(), package_.size() + 1);
    ASSERT_TRUE(bytes.has_value());
    // On failure EXPECT_TRUE prints the expression, where EXPECT_EQ would print both 300 KiB
    // strings.
    EXPECT_TRUE(*bytes == package_);
    EXPECT_FALSE(exists(partial()));
    EXPECT_FALSE(exists(record()));
  }

  tempdir::TempDir dir_;
  std::optional<ReleaseSigner> signer_;
  std::unique_ptr<ReleaseServer> server_;
  std::string package_;
  VerifiedRelease release_;
  std::string path_;
  UpdateClient client_;
  std::string folder_;
  // Set by dropMidBody; 0 until then.
  int64_t partial_size_ = 0;
};

TEST_F(DownloadTest, FetchesThePackageAndReportsProgress) {
  std::vector<DownloadProgress> seen;
  auto got = Download(
      base::Context::Background(), &client_, folder_,
      [&](const DownloadProgress& p) { seen.push_back(p); }, release_);
  expectPackage(got);
  auto recs = requests();
  ASSERT_EQ(recs.size(), 1u);
  // The release's size and digest describe the plain package bytes, which an encoded body would
  // not match.
  EXPECT_EQ(recs[0].Header("Accept-Encoding"), "identity");
  EXPECT_EQ(recs[0].Count("Range"), 0);
  EXPECT_EQ(recs[0].Count("If-Range"), 0);

  ASSERT_FALSE(seen.empty());
  int64_t last = 0;
  for (const DownloadProgress& p : seen) {
    EXPECT_EQ(p.total_bytes, static_cast<int64_t>(package_.size()));
    // Reports may repeat a count but must not fall; the last one has to reach the total.
    EXPECT_GE(p.downloaded_bytes, last);
    EXPECT_LE(p.downloaded_bytes, p.total_bytes);
    EXPECT_EQ(p.release_id, release_.release().release_id);
    last = p.downloaded_bytes;
  }
  EXPECT_EQ(last, static_cast<int64_t>(package_.size()));

  // A finished package is handed back without asking the server again.
  expectPackage(download());
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(DownloadTest, ResumesADropWithRangeAndIfRange) {
  dropMidBody();
  auto kept = base::ReadFileCapped(record(), 4096);
  ASSERT_TRUE(kept.has_value());
  // The record ties the partial file to one descriptor, one size and one server tag. The
  // comparison is byte for byte, so a change in key order or spacing fails here.
  EXPECT_EQ(*kept, "{\"descriptor_sha256\":\"" + base::Sha256Hex(release_.json()) + "\",\"size\":" +
                       std::to_string(package_.size()) + ",\"etag\":\"\\\"v1\\\"\"}");

  std::vector<DownloadProgress> seen;
  auto got = Download(
      base::Context::Background(), &client_, folder_,
      [&](const DownloadProgress& p) { seen.push_back(p); }, release_);
  expectPackage(got);
  auto recs = requests();
  ASSERT_EQ(recs.size(), 2u);
  // Offsets count from zero: with 1000 bytes kept, "bytes=1000-" starts at the first byte not yet
  // on disk. If-Range makes a server whose file has changed send the whole body instead of a part.
  EXPECT_EQ(recs[1].Header("Range"), "bytes=" + std::to_string(partial_size_) + "-");
  EXPECT_EQ(recs[1].Header("If-Range"), "\"v1\"");
  ASSERT_FALSE(seen.empty());
  // Progress includes the kept bytes, so the first report of a resume is already above them.
  EXPECT_GT(seen.front().downloaded_bytes, partial_size_);
}

TEST_F(DownloadTest, RestartsWhenTheServerCannotProveTheSameBytes) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;  // for the requests after the drop
    size_t requests;            // after the drop, in this call
    bool ok;
  };
  const Case cases[] = {
      // 200 to a Range: the partial bytes go, the whole body is written from the start.
      {"full answer to a range", {Fault::kIgnoreRange}, 1, true},
      // 206 under another tag: discarded, the second attempt asks for the whole file.
      {"changed tag, then whole file", {Fault::kChangeETag}, 2, true},
      // ... and a second 206 to that plain request ends the download.
      {"changed tag, then 206 again", {Fault::kChangeETag, Fault::kUnsolicited206}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    // Clearing the list makes index 0 the dropped download and index 1 the resume.
    server_->ClearRequests();
    dropMidBody();
    // Faults are used in order: the first meets the resumed request, the second the retry.
    for (Fault f : c.faults) server_->Next(path_, f);
    auto got = download();
    auto recs = requests();
    // For a changed tag followed by a whole file this is 1 + 2 = 3: the drop, the ranged request
    // and the plain one.
    ASSERT_EQ(recs.size(), 1 + c.requests);
    EXPECT_EQ(recs[1].Count("Range"), 1);
    // Once the partial bytes are discarded, a retry has nothing to resume and must be a plain
    // request.
    for (size_t i = 2; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i].Count("Range"), 0);
      EXPECT_EQ(recs[i].Count("If-Range"), 0);
    }
    if (c.ok) {
      expectPackage(got);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), ErrPackage)) << got.error().Text();
      EXPECT_FALSE(exists(partial()));
      EXPECT_FALSE(exists(record()));
    }
  }
}

TEST_F(DownloadTest, RefusesAnswersThatDoNotMatch) {
  struct Case {
    const char* name;
    Fault fault;
    bool partial_kept;  // a redirect is a transport refusal: a resume stays possible
  };
  const Case cases[] = {
      {"gzip", Fault::kGzip, false},
      {"redirect", Fault::kRedirect, true},
      {"one byte more, no length", Fault::kOverlongChunked, false},
      {"one byte more, with length", Fault::kOverlongLength, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    server_->ClearRequests();
    dropMidBody();
    // The resumed request gets the fault.
    server_->Next(path_, c.fault);
    auto got = download();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrPackage)) << got.error().Text();
    // The drop and the resume: none of these answers is retried within the same call.
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_FALSE(exists(zip()));
    EXPECT_EQ(exists(partial()), c.partial_kept);
    EXPECT_EQ(exists(record()), c.partial_kept);
  }
  // A fresh download answered in gzip leaves nothing behind either.
  fs::remove_all(folder_);
  // No drop comes first here, so the fault meets a plain request.
  server_->Next(path_, Fault::kGzip);
  auto got = download();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrPackage));
  EXPECT_FALSE(exists(partial()));
}

TEST_F(DownloadTest, DiscardsAPartialFileItsRecordDoesNotVouchFor) {
  const std::string digest = base::Sha256Hex(release_.json());
  const std::string size = std::to_string(package_.size());
  struct Case {
    const char* name;
    std::string record;
  };
  // The first three records differ from a matching one in a single field. A weak tag is refused
  // because it does not promise identical bytes, which joining two parts of a file depends on.
  const Case cases[] = {
      {"weak tag", "{\"descriptor_sha256\":\"" + digest + "\",\"size\":" + size +
                       ",\"etag\":\"W/\\\"v1\\\"\"}"},
      {"other descriptor", "{\"descriptor_sha256\":\"" + std::string(64, 'b') +
                               "\",\"size\":" + size + ",\"etag\":\"\\\"v1\\\"\"}"},
      {"other size",
       "{\"descriptor_sha256\":\"" + digest + "\",\"size\":5,\"etag\":\"\\\"v1\\\"\"}"},
      {"unreadable", "not json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    server_->ClearRequests();
    ASSERT_TRUE(base::MakeFolders(folder_).has_value());
    // Wrong bytes: a resume from them would fail the digest.
    ASSERT_FALSE(base::AtomicWrite(partial(), std::string(1000, 'x')));
    ASSERT_FALSE(base::AtomicWrite(record(), c.record));
    expectPackage(download());
    auto recs = requests();
    // A single plain request shows that the pair is discarded before anything is sent, not after a
    // refused resume.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].Count("Range"), 0);
    EXPECT_EQ(recs[0].Count("If-Range"), 0);
  }
}

TEST_F(DownloadTest, APackageThatFailsItsDigestIsDeleted) {
  std::string other = package_;
  // Flips one bit and keeps the length, so the digest alone can tell the two packages apart.
  other[other.size() / 2] ^= 1;
  server_->Publish(path_, other, "\"v2\"");
  auto got = download();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrPackage));
  EXPECT_FALSE(exists(zip()));
  EXPECT_FALSE(exists(partial()));
  EXPECT_FALSE(exists(record()));
}

TEST_F(DownloadTest, RefusesUnsafeFoldersAndInvalidReleases) {
  // A folder reached through a link: nothing is written, no request is made.
  ASSERT_TRUE(base::MakeFolders(dir_.File("real")).has_value());
  fs::create_directory_symlink(dir_.File("real"), dir_.File("link"));
  // The link is the parent and "7" does not exist below it, so checking the last path element
  // would not be enough.
  auto linked =
      Download(base::Context::Background(), &client_, dir_.File("link/7"), nullptr, release_);
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(base::Is(linked.error(), ErrPath)) << linked.error().Text();
  EXPECT_TRUE(fs::is_empty(dir_.File("real")));

  auto relative = Download(base::Context::Background(), &client_, "downloads/7", nullptr, release_);
  ASSERT_FALSE(relative.has_value());
  EXPECT_TRUE(base::Is(relative.error(), ErrPath));

  // A default VerifiedRelease has not passed Verify, and Download must refuse it before using the
  // network.
  auto invalid =
      Download(base::Context::Background(), &client_, folder_, nullptr, VerifiedRelease());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(base::Is(invalid.error(), ErrSignature));
  EXPECT_TRUE(requests().empty());
}

TEST_F(DownloadTest, CancellationKeepsThePartialFile) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  bool cancelled = false;
  // The callback names cancel in its capture list because it is a structured binding, which some
  // compilers do not capture through a plain [&].
  auto got = Download(
      ctx, &client_, folder_,
      [&, &cancel = cancel](const DownloadProgress&) {
        // Cancels at the first report, when some bytes have already arrived; the flag keeps later
        // reports from cancelling again.
        if (!cancelled) cancel();
        cancelled = true;
      },
      release_);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Text();
  EXPECT_TRUE(exists(partial()));
  EXPECT_TRUE(exists(record()));
  // A later call with a live context must still complete from what was left behind.
  expectPackage(download());
}

TEST(CheckFileTest, ChecksKindSizeAndDigest) {
  tempdir::TempDir dir;
  const std::string good = dir.File("good");
  ASSERT_FALSE(base::AtomicWrite(good, "hello"));
  const std::string digest = base::Sha256Hex("hello");
  const auto ctx = base::Context::Background();
  // checkFile returns an error value, so false means that the file passed.
  EXPECT_FALSE(checkFile(ctx, good, 5, digest));
  EXPECT_TRUE(base::Is(checkFile(ctx, good, 6, digest), ErrPackage));
  EXPECT_TRUE(base::Is(checkFile(ctx, good, 5, std::string(64, '0')), ErrPackage));
  EXPECT_TRUE(base::IsNotExist(checkFile(ctx, dir.File("missing"), 5, digest)));
  EXPECT_TRUE(base::Is(checkFile(ctx, dir.path(), 5, digest), ErrPackage));
  // The target would pass by itself, so the refusal is about the link.
  fs::create_symlink(good, dir.File("link"));
  EXPECT_TRUE(base::Is(checkFile(ctx, dir.File("link"), 5, digest), ErrPath));
  // The same file under an unclean spelling is refused as a path, before its contents matter.
  EXPECT_TRUE(base::Is(checkFile(ctx, dir.File("./good"), 5, digest), ErrPath));
}

}  // namespace
}  // namespace quilo::update
