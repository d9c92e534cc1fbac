// Readers of outside input whose time must grow in step with the input, at sizes up to their caps:
// the deletion page's asset check (a 4 MiB page of tags), the device list's checks (a list of
// 24,000 devices, through the fake account API), and the traffic proof's answer reader fed one
// byte per read up to its 16 KiB header limit. Each runs at several sizes; the time per byte
// should stay flat (the asset check once took 6.6 s for 90,000 tags, the device list 1.37 s for
// 24,000 devices, the answer reader 0.25 s at its limit).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "core/account/client.h"
#include "core/account/deletion.h"
#include "service/engine/proof_https.h"
#include "testing/fakeaccount/accountapi.h"
#include "testing/fakeaccount/fakeaccount.h"

namespace quilo {
namespace {

// A deletion page with `tags` distinct stylesheet links after its module script; over 64 paths
// the page is refused, so the check reads every tag first.
std::string DeletionPage(size_t tags) {
  std::string page = "<html><div id=\"__nuxt\"></div>";
  page += R"(<script type="module" src="/_nuxt/entry.js"></script>)";
  for (size_t i = 0; i < tags; ++i) {
    page += "<link rel=\"stylesheet\" href=\"/_nuxt/s" + std::to_string(i) + ".css\">";
  }
  return page + "</html>";
}

void BM_DeletionAssets(benchmark::State& state) {
  const std::string page = DeletionPage(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto assets = account::deletionAssets(page);
    benchmark::DoNotOptimize(assets);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.size()));
}
BENCHMARK(BM_DeletionAssets)->RangeMultiplier(4)->Range(64, 90'000)->Unit(benchmark::kMillisecond);

constexpr char kOrigin[] = "https://bench.quilo-test.net";
constexpr char kDevicesPath[] = "/api/mobile/v1/devices";

fakeaccount::FakeAccount& Fake() {
  static std::unique_ptr<fakeaccount::FakeAccount> fake = [] {
    auto f = fakeaccount::FakeAccount::Start(std::vector<std::string>{kOrigin});
    if (!f) std::abort();
    return std::move(*f);
  }();
  return *fake;
}

// A list of distinct devices, every one valid: the whole list is checked.
std::string DeviceList(size_t devices) {
  const base::Time now = base::Time::FromSystemClock(base::RealClock().Now());
  std::vector<fakeaccount::DeviceFixture> list;
  for (size_t i = 0; i < devices; ++i) {
    char id[48];
    std::snprintf(id, sizeof id, "5d1c2b3a-4e5f-4a6b-8c7d-%012zu", i + 1);
    list.push_back(fakeaccount::DeviceFixture::Desktop(now, id));
  }
  return fakeaccount::DeviceListJson(list);
}

void BM_DeviceList(benchmark::State& state) {
  const size_t devices = static_cast<size_t>(state.range(0));
  const std::string body = DeviceList(devices);
  Fake().ClearRequests();
  Fake().On("GET", kDevicesPath, fakeaccount::Answer::Json(200, body));
  auto client = account::newClient(kOrigin, Fake().MakeTransport());
  if (!client) std::abort();
  base::Context ctx;
  const base::Secret access("access-token-1");
  for (auto _ : state) {
    auto list = client->Devices(ctx, access);
    if (!list || list->size() != devices) state.SkipWithError("device list refused");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_DeviceList)->RangeMultiplier(8)->Range(375, 24'000)->Unit(benchmark::kMillisecond);

// A stream that hands out its text one byte per read.
class ByteStream : public datapath::Stream {
 public:
  explicit ByteStream(const std::string& text) : text_(text) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (at_ == text_.size() || buf.empty()) return 0;
    buf[0] = static_cast<uint8_t>(text_[at_++]);
    return 1;
  }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  void CloseWrite() override {}
  void Abort() override {}

 private:
  const std::string& text_;
  size_t at_ = 0;
};

// A 204 answer whose header block is `bytes` long: many short fields, then the empty line.
std::string ProofAnswer(size_t bytes) {
  std::string text = "HTTP/1.1 204 No Content\r\n";
  while (text.size() + 12 < bytes) text += "X-Pad: ppp\r\n";
  return text + "\r\n";
}

void BM_ProofAnswerByteByByte(benchmark::State& state) {
  const std::string text = ProofAnswer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ByteStream s(text);
    auto answer = engine::ReadProofAnswer(s);
    if (!answer) state.SkipWithError(answer.error().Text().c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ProofAnswerByteByByte)
    ->RangeMultiplier(4)
    ->Range(256, engine::kProofHeaderLimit)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quilo

BENCHMARK_MAIN();
