// Buffers that held a serialized record are wiped before they go back to the heap, on every
// path. The test binary's allocator looks into each block freed while a test watches it: a block
// at least as large as the blob that still holds a marker from the record is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string_view>

#include "core/account/origins.h"
#include "core/vault/vault.h"

namespace {

std::atomic<size_t> g_watch_from{0};  // 0: not watching; else the smallest block looked into
std::atomic<int> g_unwiped{0};
constexpr std::string_view kMarker = "marker-0f3a9c1e7b5d2468";

void* allocate(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void release(void* p, std::size_t n) {
  const size_t from = g_watch_from.load();
  if (p != nullptr && from != 0 && n >= from &&
      std::string_view(static_cast<const char*>(p), n).find(kMarker) != std::string_view::npos) {
    ++g_unwiped;
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t n) noexcept { release(p, n); }
void operator delete[](void* p, std::size_t n) noexcept { release(p, n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quilo::vault {
namespace {

constexpr char kAccount[] = "3f2b1c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr char kInstall[] = "5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr char kReservation[] = "0b6a7f6e-8c0f-4c47-9d3a-1f6f1d2a9b10";
const base::Time kExpiry = *base::ParseRFC3339("2030-01-01T00:10:00Z");

base::Context bg() { return base::Context::Background(); }

// Watches blocks of more than `size` bytes: a string of that length lives in a block of at least
// size + 1, while every block a growing string left behind on its way there is smaller.
class Watch {
 public:
  explicit Watch(size_t size) {
    g_unwiped = 0;
    g_watch_from = size + 1;
  }
  ~Watch() { g_watch_from = 0; }
  int unwiped() const { return g_unwiped.load(); }
};

Record record() {
  Record r;
  r.version = 1;
  r.account_id = kAccount;
  r.installation_id = kInstall;
  r.access_token = base::Secret("access");
  r.refresh_token = base::Secret(std::string(kMarker));
  r.access_expires_at = kExpiry;
  r.refresh_expires_at = kExpiry;
  return r;
}

// The record with a custody of six abandoned flows: too large for the limit.
Record oversize() {
  account::QuickPrivateFlow f;
  f.reservation = kReservation;
  f.key = {"", "", base::Secret(std::string(43, 'v')), base::Secret("idem-1")};
  f.kind = "email";
  f.purpose = "login";
  f.origin = account::webOrigin();
  f.installation_id = kInstall;
  f.expires_at = kExpiry;
  f.stage = "starting";
  account::QuickCustody c;
  c.installation_id = kInstall;
  for (int i = 0; i < 6; ++i) c.cleanup.push_back({f, kExpiry, kExpiry, 0});
  Record r = record();
  r.quick = std::move(c);
  return r;
}

// Answers reads with a copy of its blob, keeps what is written.
class KeepingBackend : public Backend {
 public:
  explicit KeepingBackend(std::string* blob) : blob_(blob) {}
  base::Result<std::string> read(const base::Context&) override { return *blob_; }
  base::Error remove(const base::Context&) override { return {}; }
  base::Error write(const base::Context&, std::string_view bytes) override {
    blob_->assign(bytes);
    return {};
  }

 private:
  std::string* blob_;
};

TEST(VaultWipeTest, OversizeEncodingIsWipedBeforeItIsDropped) {
  Record r = oversize();
  ASSERT_TRUE(r.quick->Valid());
  const std::string credentials = json::Encode(record()).value();
  const std::string expected = R"({"schema":"desktop-account-v2","version":2,"credentials":)" +
                               credentials + R"(,"quick":)" + json::Encode(*r.quick).value() +
                               "}";
  ASSERT_GT(expected.size(), kMaxBlobBytes);
  std::string blob;
  auto vault = Vault::WithBackend(std::make_unique<KeepingBackend>(&blob));
  Watch watch(expected.size());
  EXPECT_EQ(vault->Save(bg(), r), ErrRejected);
  EXPECT_EQ(watch.unwiped(), 0);
  EXPECT_TRUE(blob.empty());
}

TEST(VaultWipeTest, WrittenAndReadBlobsAreWiped) {
  std::string blob;
  auto vault = Vault::WithBackend(std::make_unique<KeepingBackend>(&blob));
  const Record r = record();
  const size_t size = json::Encode(r).value().size();
  {
    Watch watch(size);
    ASSERT_FALSE(vault->Save(bg(), r));
    EXPECT_EQ(watch.unwiped(), 0) << "the encoded record";
  }
  ASSERT_NE(blob.find(kMarker), std::string::npos);
  {
    Watch watch(blob.size());
    auto loaded = vault->Load(bg());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    EXPECT_EQ(watch.unwiped(), 0) << "the bytes read";
  }
}

// The watch itself sees a block that is dropped as it is.
TEST(VaultWipeTest, WatchSeesAnUnwipedBlock) {
  Watch watch(100);
  { std::string plain = std::string(kMarker) + std::string(200, 'x'); }
  EXPECT_EQ(watch.unwiped(), 1);
}

}  // namespace
}  // namespace quilo::vault
