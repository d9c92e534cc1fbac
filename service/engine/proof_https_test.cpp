/*
 * Runs the answer reader against scripted streams and the target parser against fixed URLs, with
 * no network involved. A ScriptStream feeds its chunks to ReadProofAnswer and counts the bytes
 * taken. The read-ahead and size tests need that count, since a reader could return the right
 * result after taking too much.
 */
#include "service/engine/proof_https.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/url.h"

namespace quilo::engine {
namespace {

// A stream that hands out its chunks one read at a time, then the end; it counts what is read.
class ScriptStream : public datapath::Stream {
 public:
  explicit ScriptStream(std::vector<std::string> chunks) : chunks_(chunks.begin(), chunks.end()) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Zero bytes mean the end of the stream, which ReadProofAnswer reports as a malformed answer
    // if no final header block is complete.
    if (chunks_.empty()) return 0;
    std::string& c = chunks_.front();
    // A read never joins two chunks, so a boundary can cut it short; an empty chunk gives 0 and so
    // looks like the end.
    size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    read_ += n;
    return n;
  }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  void CloseWrite() override {}
  void Abort() override {}
  size_t read() const { return read_; }

 private:
  std::deque<std::string> chunks_;
  size_t read_ = 0;
};

TEST(ProofAnswerTest, StatusAndBodyByte) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    int status;
    bool body_byte;
  };
  // The case in pieces splits a CR from its LF across two reads. A declared length of 1 sets
  // body_byte even though no byte follows, and for a final status other than 204 the flag stays
  // false.
  const Case cases[] = {
      {"bare 204", {"HTTP/1.1 204 No Content\r\n\r\n"}, 204, false},
      {"204 with a zero length", {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"}, 204,
       false},
      {"204 in pieces", {"HTTP/1.1 2", "04 No", " Content\r\nDate: x\r", "\n\r\n"}, 204, false},
      {"204 with bare line feeds", {"HTTP/1.1 204 No Content\nServer: x\n\n"}, 204, false},
      {"204 without a reason", {"HTTP/1.0 204\r\n\r\n"}, 204, false},
      {"204 declaring a byte", {"HTTP/1.1 204 No Content\r\nContent-Length: 1\r\n\r\n"}, 204,
       true},
      {"204 with a byte", {"HTTP/1.1 204 No Content\r\nContent-Length: 1\r\n\r\nx"}, 204, true},
      {"204 with an undeclared byte", {"HTTP/1.1 204 No Content\r\n\r\nx"}, 204, true},
      {"204 chunked", {"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n"}, 204,
       true},
      {"interim answers passed over",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n",
        "HTTP/1.1 204 No Content\r\n\r\n"},
       204, false},
      {"200 empty", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, 200, false},
      {"302", {"HTTP/1.1 302 Found\r\nLocation: https://elsewhere.test/\r\n\r\n"}, 302, false},
      {"101 is final", {"HTTP/1.1 101 Switching Protocols\r\n\r\n"}, 101, false},
  };
  for (const Case& c : cases) {
    ScriptStream s(c.chunks);
    auto a = ReadProofAnswer(s);
    ASSERT_TRUE(a) << c.what << ": " << a.error().Text();
    EXPECT_EQ(a->status, c.status) << c.what;
    EXPECT_EQ(a->body_byte, c.body_byte) << c.what;
  }
}

// However the peer sends its answer, nothing past the first body byte is taken from the stream.
// A byte that comes with the end of the headers is seen (for answers in CR LF lines; with bare
// line feeds the reads cannot tell where the block will end, and the byte may stay unread).
TEST(ProofAnswerTest, NothingBeyondOneBodyByteIsRead) {
  const std::string body(64 * 1024, 'b');
  const std::string ok = "HTTP/1.1 204 No Content\r\nServer: x\r\n\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string bare = "HTTP/1.1 204 No Content\nServer: x\n\n";
  const std::string ok200 = "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    size_t headers;  // the bytes of the header blocks
    int status;
    std::optional<bool> body_byte;
  };
  // In the pause case the first chunk ends exactly with the empty line, so the reader returns
  // before it asks for the body. In the interim case a byte read past the 100 block already
  // belongs to the 204 block, so one extra byte covers both.
  const Case cases[] = {
      {"a 204 and a body in one piece", {ok + body}, ok.size(), 204, true},
      {"a 204 and a body in pieces", {ok.substr(0, 10), ok.substr(10) + body, body}, ok.size(),
       204, true},
      {"a 204 and a body after a pause", {ok, body}, ok.size(), 204, std::nullopt},
      {"bare line feeds", {bare + body}, bare.size(), 204, std::nullopt},
      {"an interim answer first", {interim + ok + body}, interim.size() + ok.size(), 204, true},
      {"a 200 with its body", {ok200 + body}, ok200.size(), 200, false},
      {"a 204 and nothing after it", {ok}, ok.size(), 204, false},
  };
  for (const Case& c : cases) {
    ScriptStream s(c.chunks);
    auto a = ReadProofAnswer(s);
    ASSERT_TRUE(a) << c.what << ": " << a.error().Text();
    EXPECT_EQ(a->status, c.status) << c.what;
    if (c.body_byte) {
      EXPECT_EQ(a->body_byte, *c.body_byte) << c.what;
    }
    EXPECT_LE(s.read(), c.headers + 1) << c.what;
  }
}

TEST(ProofAnswerTest, HeadersAreCappedAt16384BytesInterimAnswersIncluded) {
  // A block of exactly n bytes: status line, one padding field, the empty line.
  auto block = [](const std::string& status_line, size_t n) {
    // For the 23-byte status line in ok the fixed part is 23 + 2 + 11 = 36, so n = 16384 gets
    // 16348 padding bytes. n must be at least fixed, or the unsigned subtraction wraps.
    const size_t fixed = status_line.size() + 2 + std::string("X-Pad: \r\n\r\n").size();
    return status_line + "\r\nX-Pad: " + std::string(n - fixed, 'p') + "\r\n\r\n";
  };
  const std::string ok = "HTTP/1.1 204 No Content";
  {
    // Exactly 16384 bytes still pass, because the block's end is looked for before the size check
    // that would refuse a full buffer.
    ScriptStream s({block(ok, kProofHeaderLimit)});
    auto a = ReadProofAnswer(s);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->status, 204);
  }
  {
    // One byte over, and the reading stops near the limit however much is sent.
    ScriptStream s({block(ok, kProofHeaderLimit + 1), std::string(1 << 20, 'x')});
    // The reader gives up once it holds 16384 bytes, one short of the block's last line feed, and
    // never reaches the second chunk.
    auto a = ReadProofAnswer(s);
    ASSERT_FALSE(a);
    EXPECT_TRUE(base::Is(a.error(), ErrProofResponse));
    EXPECT_LT(s.read(), kProofHeaderLimit + 8192);
  }
  {
    // Each block fits alone, but the 10000 bytes of the interim answer leave only 6384 for the
    // final one, which needs 7000.
    ScriptStream s({block("HTTP/1.1 100 Continue", 10'000), block(ok, 7'000)});
    auto a = ReadProofAnswer(s);
    ASSERT_FALSE(a);
    EXPECT_TRUE(base::Is(a.error(), ErrProofResponse));
  }
  {
    // Endless header lines without the empty one.
    ScriptStream s({"HTTP/1.1 204 No Content\r\n", std::string(64 * 1024, 'h')});
    // The h bytes hold no line feed, so no block end is found and only the size of the buffer
    // stops the reading.
    EXPECT_FALSE(ReadProofAnswer(s));
    EXPECT_LT(s.read(), kProofHeaderLimit + 8192);
  }
}

TEST(ProofAnswerTest, WhatIsNotAnAnswerFails) {
  // An empty first line counts as a complete block, whose missing status fails the parse. For 2045
  // the reader takes 204 and then refuses the 5 where a space must follow. The repeated lengths
  // fail because 0 and 1 differ.
  const std::vector<std::string> bad = {
      "",                                                    // closed at once
      "HTTP/1.1 204 No Content\r\n",                         // closed inside the headers
      "\r\nHTTP/1.1 204 No Content\r\n\r\n",                 // no status line first
      "HTTP/2 204\r\n\r\n",                                  // not HTTP/1.x
      "ICY 204 OK\r\n\r\n",                                  //
      "HTTP/1.1 20 Short\r\n\r\n",                           //
      "HTTP/1.1 2045 Long\r\n\r\n",                          //
      "HTTP/1.1 204 No Content\r\nno colon\r\n\r\n",         //
      "HTTP/1.1 204 No Content\r\n: empty name\r\n\r\n",     //
      "HTTP/1.1 204 No Content\r\nBad Name: x\r\n\r\n",      //
      "HTTP/1.1 204 No Content\r\nContent-Length: -1\r\n\r\n",
      "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nContent-Length: 1\r\n\r\n",
  };
  for (const std::string& text : bad) {
    ScriptStream s({text});
    auto a = ReadProofAnswer(s);
    // The message reads a->status only if the check fails, and then a does hold an answer.
    EXPECT_FALSE(a) << text << " gave status " << a->status;
  }
}

TEST(ProofTargetTest, TheRequestNamesOnlyTheTargetAndTheRequiredHeaders) {
  // The query stays in the request target while the fragment is dropped, and the port is kept in
  // Host.
  auto t = ProofTargetOf("https://check.test:8443/api/mobile/v1/connectivity-check?x=1#frag");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->hostname, "check.test");
  EXPECT_EQ(t->port, 8443);
  EXPECT_EQ(ProofRequestText(*t),
            "GET /api/mobile/v1/connectivity-check?x=1 HTTP/1.1\r\n"
            "Host: check.test:8443\r\n"
            "User-Agent: Quilo\r\n"
            "Cache-Control: no-cache, no-store\r\n"
            "Connection: close\r\n\r\n");

  auto v6 = ProofTargetOf("https://[fd00::1]");
  ASSERT_TRUE(v6) << v6.error().Text();
  EXPECT_EQ(v6->hostname, "fd00::1");
  EXPECT_EQ(v6->port, 443);
  EXPECT_EQ(v6->authority, "[fd00::1]");
  EXPECT_EQ(v6->request_target, "/");

  // Port 0 parses but is refused by its own check, and 65536 does not fit in 16 bits.
  for (const char* bad : {"http://check.test/", "https://user@check.test/",
                          "https://check.test:0/", "https://check.test:65536/", "https:///x",
                          "https://check test/"}) {
    EXPECT_FALSE(ProofTargetOf(bad)) << bad;
  }
}

}  // namespace
}  // namespace quilo::engine
