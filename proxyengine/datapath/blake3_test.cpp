#include "proxyengine/datapath/blake3.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace quilo::datapath {
namespace {

// Expected values from an independent BLAKE3 tool (b3sum --derive-key CONTEXT --length N).
TEST(Blake3, DeriveKeyMatchesTheReference) {
  struct Case {
    std::string context, material;
    size_t len;
    const char* hex;
  };
  std::vector<Case> cases = {
      {"shadowsocks 2022 session subkey", "abc", 32,
       "3f3cbef3eeb4a0db8e8db1ac4ead790f80059817888c8c9e1a628f6d336162d4"},
      {"ctx", "", 16, "94f45251bbb27e4cb8a340c51e46cf90"},
      // Three chunks: a parent node over two, and the third joined at the root.
      {"shadowsocks 2022 session subkey", std::string(3000, 'x'), 32,
       "52351698dbccc6b3b6e1653e3e782c09983da988a87d9bc3970244efe19a5b5a"},
      // Just over one chunk, and more than 32 bytes of output.
      {"c", std::string(1025, 'y'), 40,
       "be62885a691baf112fde56ab241a1e36e299378f06a433d769fb0df21a957608883ec57fcee2ff81"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::HexEncode(Blake3DeriveKey(c.context, c.material, c.len)), c.hex)
        << c.material.size();
  }
}

TEST(Blake3Test, HashMatchesTheReferenceVectors) {
  EXPECT_EQ(base::HexEncode(Blake3Hash("", 32)),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(base::HexEncode(Blake3Hash("abc", 32)),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

}  // namespace
}  // namespace quilo::datapath
