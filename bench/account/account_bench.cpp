// Requests to the fake account API over one origin: through the account client's pipeline, through
// the bare transport, and through a plain libcurl loop, in the same run. The goal is that the
// pipeline adds less than a fifth to the plain loop. The machine's load moves these numbers a lot;
// compare runs with --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/context.h"
#include "core/account/client.h"
#include "testing/fakeaccount/fakeaccount.h"

namespace quilo {
namespace {

// The host is written again in the connect-to entry of BM_BareCurl, with 443 as the default https
// port; change both together, or curl will look the name up instead of going to the local server.
constexpr char kOrigin[] = "https://bench.quilo-test.net";
constexpr char kPath[] = "/api/mobile/v1/capabilities";
constexpr int kRequests = 1000;

// The server starts on the first call and is then shared by the benchmarks until the process ends.
// They call this before their timed loops, so starting it is not measured.
fakeaccount::FakeAccount& Fake() {
  static std::unique_ptr<fakeaccount::FakeAccount> fake = [] {
    auto f = fakeaccount::FakeAccount::Start(std::vector<std::string>{kOrigin});
    if (!f) std::abort();
    (*f)->On("GET", kPath,
             fakeaccount::Answer::Json(
                 200, R"({"email_password":true,"email_registration":true,"connection_leases":)"
                      R"(true,"quick_auth":{"enabled":true,"apple":false,"google":true,)"
                      R"("telegram":false,"email_otp":true,"login_requests":true,)"
                      R"("contract_versions":[2],"allowed_public_origins":[")" +
                          std::string(kOrigin) + R"("]}})"));
    return std::move(*f);
  }();
  return *fake;
}

// libcurl may deliver one body in several pieces, hence append; returning anything but the full
// byte count would make it abort the transfer.
size_t Sink(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void BM_BareCurl(benchmark::State& state) {
  auto& fake = Fake();
  fake.ClearRequests();
  CURL* e = curl_easy_init();
  std::string url = std::string(kOrigin) + kPath;
  std::string pem = fake.ca().cert_pem();
  // CURL_BLOB_COPY makes libcurl take its own copy of the certificate. Trusting the fake server's
  // authority lets certificate checks stay on.
  curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
  // The entry redirects only the connection, as host:port:new-host:new-port. The URL, the Host
  // header and the name checked in the certificate remain those of kOrigin.
  curl_slist* resolve = curl_slist_append(
      nullptr, ("bench.quilo-test.net:443:127.0.0.1:" +
                std::to_string(fake.ListenPort(kOrigin))).c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // libcurl keeps the pointer to this list and to the header list without copying them, so both
  // are freed only after curl_easy_cleanup.
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, resolve);
  curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  std::string body;
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Sink);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    // Sink only appends, so without this the body would grow over all the iterations.
    body.clear();
    if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(body);
  }
  curl_easy_cleanup(e);
  curl_slist_free_all(resolve);
  curl_slist_free_all(headers);
}
// The same fixed count for all three spreads one-time costs equally: a connection setup of 5 ms
// would add 5 µs to the mean over 1000 requests.
BENCHMARK(BM_BareCurl)->Iterations(kRequests)->Unit(benchmark::kMicrosecond);

// Measures the step between the other two: the HTTP client without the account client's decoding.
// The request is built once, outside the loop, so only sending it counts.
void BM_Transport(benchmark::State& state) {
  Fake().ClearRequests();
  http::Client client(Fake().MakeTransport(), std::chrono::seconds(20));
  base::Context ctx;
  http::Request request;
  request.method = "GET";
  request.url = std::string(kOrigin) + kPath;
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"X-Quilo-Account-Contract", "2"}};
  for (auto _ : state) {
    auto got = client.Do(ctx, request);
    // got is tested first because reading the status of a failed result would be invalid.
    if (!got || got->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_Transport)->Iterations(kRequests)->Unit(benchmark::kMicrosecond);

// The whole pipeline: headers, the answer cap, lenient decoding into the capabilities record.
void BM_Pipeline(benchmark::State& state) {
  Fake().ClearRequests();
  auto client = account::newClient(kOrigin, Fake().MakeTransport());
  // Ends the whole process, not just this benchmark, so no later results are printed.
  if (!client) std::abort();
  base::Context ctx;
  for (auto _ : state) {
    auto got = client->PublicAccountCapabilities(ctx);
    if (!got) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_Pipeline)->Iterations(kRequests)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quilo

// Expands to main, so it has to stand outside the namespaces; that main also reads the --benchmark
// flags.
BENCHMARK_MAIN();
