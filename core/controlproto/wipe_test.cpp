// Decoding a request leaves no copy of its device token in freed memory, whether the request is
// taken or refused. The test binary's allocator keeps each block's size in front of it and looks
// into every block freed while a test watches: a block holding a piece of the token counts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/controlproto/protocol.h"

namespace {

constexpr size_t kHeader = alignof(std::max_align_t);

std::atomic<bool> g_watching{false};
std::atomic<int> g_unwiped{0};
// The piece looked for; set before watching starts.
char g_piece[64];
size_t g_piece_size = 0;

void* allocate(std::size_t n) {
  auto* block = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, &n, sizeof n);
  return block + kHeader;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
  size_t n = 0;
  std::memcpy(&n, block, sizeof n);
  if (g_watching.load() &&
      std::string_view(static_cast<const char*>(p), n)
              .find(std::string_view(g_piece, g_piece_size)) != std::string_view::npos) {
    ++g_unwiped;
  }
  std::free(block);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace quilo::controlproto {
namespace {

// Counts the freed blocks holding the first bytes of token while it lives.
class Watch {
 public:
  explicit Watch(std::string_view token) {
    g_piece_size = std::min<size_t>(token.size(), 12);
    std::memcpy(g_piece, token.data(), g_piece_size);
    g_unwiped = 0;
    g_watching = true;
  }
  ~Watch() { g_watching = false; }
  int unwiped() const { return g_unwiped.load(); }
};

TEST(ControlRequestWipe, NoCopyOfTheDeviceTokenIsFreedUnwiped) {
  const std::string long_token = "Tk9f-2Lq8Zr4Wx7Cv1Bn6Mh3Jd5Gs0Pa-Yu8Ei2Ow4Rt6";
  const std::string short_token = "Sh0rt-Tk9fQ2";  // fits inside a string object
  const std::string selection = R"("selection":{"mode":"best"})";
  // Enough members after a short token that the object's vector grows several times.
  const std::string padding =
      R"(,"account_origin":"","epoch":"","generation":0,"map_origin":false)";
  struct Case {
    std::string what;
    std::string token;
    std::string payload;
    bool accepted;
  };
  auto connect = [&](const std::string& token_text, const std::string& before,
                     const std::string& after) {
    return R"({"version":1,"command":"connect",)" + selection + before + R"(,"device_token":")" +
           token_text + "\"" + after + "}";
  };
  const Case cases[] = {
      {"accepted, the token last", long_token, connect(long_token, "", ""), true},
      {"accepted, a short token", short_token, connect(short_token, "", ""), true},
      {"accepted, written with escapes", long_token,
       connect("Tk9f-2Lq8\\u005Ar4Wx7Cv1Bn6Mh3Jd5Gs0Pa-Yu8Ei2Ow4Rt6", "", ""), true},
      {"an unknown key after the token", long_token, connect(long_token, "", R"(,"x":1)"), false},
      {"an unknown key before the token", long_token, connect(long_token, R"(,"x":1)", ""), false},
      {"a duplicate key after the token", short_token,
       connect(short_token, "", R"(,"Command":"stop")"), false},
      {"a syntax fault after the token", long_token, connect(long_token, "", ",,"), false},
      {"a short token and members after it", short_token, connect(short_token, "", padding), true},
      {"cut inside the token", long_token,
       R"({"version":1,"command":"connect","device_token":")" + long_token.substr(0, 20), false},
  };
  for (const Case& c : cases) {
    std::string payload = c.payload;
    ASSERT_LE(payload.size(), kFrameCap) << c.what;
    int unwiped = 0;
    {
      Watch watch(c.token);
      {
        base::Result<Request> request = DecodeRequest(payload);
        EXPECT_EQ(request.has_value(), c.accepted) << c.what;
        if (request) {
          EXPECT_EQ(request->device_token.Reveal(), c.token) << c.what;
        }
      }
      unwiped = watch.unwiped();
    }
    base::Wipe(payload);
    EXPECT_EQ(unwiped, 0) << c.what;
  }
}

}  // namespace
}  // namespace quilo::controlproto
