// Share links to engine configurations: 10,000 mixed links (VLESS with Reality, WebSocket, gRPC
// and XHTTP, Trojan, VMess) parsed and rendered on one thread. Goal: under 20 microseconds per
// link for Parse plus BuildConfig; the "per_link" counter reports it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "service/engineconfig/config.h"
#include "service/link/link.h"

namespace quilo {
namespace {

// A multiple of 8, so each of the eight link forms in mixedLinks occurs 1,250 times.
constexpr int kLinks = 10000;

std::string uuidFor(int i) {
  // The text is 36 characters and a terminator. The index fills the first group in hex, so 255
  // gives 000000ff-6324-4d53-ad4f-8cda48b30811 and each link has its own id.
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%08x-6324-4d53-ad4f-8cda48b30811", i);
  return buf;
}

std::vector<std::string> mixedLinks() {
  // 32 bytes encode to 43 characters; the URL alphabet without padding leaves no '+', '/' or '='
  // that would need escaping in the query.
  const std::string pbk = base::Base64Encode(std::string(32, '\x2a'), base::Base64Alphabet::kUrl,
                                             base::Base64Padding::kUnpadded);
  std::vector<std::string> links;
  links.reserve(kLinks);
  for (int i = 0; i < kLinks; ++i) {
    std::string host = "node" + std::to_string(i) + ".example.net";
    std::string id = uuidFor(i);
    // The fragment carries the display name, percent-encoded as in real links; the index makes it
    // distinct.
    std::string name = "#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt%20" + std::to_string(i);
    switch (i % 8) {
      case 0:
        links.push_back("vless://" + id + "@" + host + ":443?security=reality&sni=www.example.org" +
                        "&fp=chrome&pbk=" + pbk + "&sid=0123abcd&flow=xtls-rprx-vision" + name);
        break;
      case 1:
        links.push_back("vless://" + id + "@" + host + ":443?type=ws&security=tls&path=%2Fws" +
                        "&host=cdn.example.net&sni=cdn.example.net&alpn=h2,http/1.1" + name);
        break;
      case 2:
        links.push_back("vless://" + id + "@" + host +
                        ":443?type=grpc&serviceName=svc&security=tls" + name);
        break;
      case 3:
        links.push_back("vless://" + id + "@" + host +
                        ":443?type=xhttp&security=tls&mode=stream-one&path=/x" + name);
        break;
      case 4:
        links.push_back("trojan://pass" + std::to_string(i) + "@" + host + ":443?sni=" + host +
                        "&allowInsecure=0" + name);
        break;
      case 5:
        links.push_back("trojan://pass" + std::to_string(i) + "@" + host +
                        ":8443?type=grpc&serviceName=tg" + name);
        break;
      case 6:
        // VMess links are Base64 over a JSON object, so host, port and name are in the payload and
        // the fragment is not used.
        links.push_back("vmess://" +
                        base::Base64Encode(R"({"v":"2","ps":"VMess )" + std::to_string(i) +
                                           R"(","add":")" + host + R"(","port":"443","id":")" + id +
                                           R"(","aid":"0","net":"ws","path":"/v","host":")" + host +
                                           R"(","tls":"tls"})"));
        break;
      default:
        // Differs from the form above in more than transport: the port is a JSON number rather
        // than a string, and the name and several other keys are left out.
        links.push_back("vmess://" +
                        base::Base64Encode(R"({"add":")" + host + R"(","port":8443,"id":")" + id +
                                           R"(","net":"grpc","path":"g","tls":""})"));
        break;
    }
  }
  return links;
}

const std::vector<std::string>& links() {
  // Built on the first call and kept for the whole run, so the benchmarks all work on the same
  // strings.
  static const std::vector<std::string> all = mixedLinks();
  return all;
}

void perLink(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kLinks);
  // The rate flag scales kLinks by the iterations and divides by the time; kInvert turns links per
  // second into seconds per link. A pass of 100 ms gives 10,000 / 0.1 s = 100,000 per second,
  // shown inverted as 10 microseconds.
  state.counters["per_link"] = benchmark::Counter(
      kLinks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ParseAndRender(benchmark::State& state) {
  const auto options = engineconfig::DefaultOptions();
  for (auto _ : state) {
    for (const std::string& link : links()) {
      auto s = link::Parse(link);
      if (!s) {
        // SkipWithError only marks the run as failed; the return is what leaves the loop, so no
        // per_link figure is set for a partial pass.
        state.SkipWithError(("link refused: " + s.error().Text()).c_str());
        return;
      }
      auto config = engineconfig::BuildConfig(options, *s);
      if (!config) {
        state.SkipWithError(("not rendered: " + config.error().Text()).c_str());
        return;
      }
      // Keeps the compiler from dropping a result that nothing reads.
      benchmark::DoNotOptimize(config->data());
    }
  }
  perLink(state);
}
BENCHMARK(BM_ParseAndRender)->Unit(benchmark::kMillisecond);

// Parsing alone, over the same links: the gap to BM_ParseAndRender is roughly the cost of
// BuildConfig.
void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& link : links()) {
      auto s = link::Parse(link);
      benchmark::DoNotOptimize(s);
    }
  }
  perLink(state);
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// The record's JSON form, with its Key, as plan documents hash it.
void BM_MarshalJSON(benchmark::State& state) {
  std::vector<server::Server> servers;
  // Parsing happens ahead of the timed loop, so that only MarshalJSON is measured.
  for (const std::string& link : links()) servers.push_back(*link::Parse(link));
  for (auto _ : state) {
    for (const server::Server& s : servers) {
      auto json = s.MarshalJSON();
      benchmark::DoNotOptimize(json);
    }
  }
  perLink(state);
}
BENCHMARK(BM_MarshalJSON)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilo

BENCHMARK_MAIN();
