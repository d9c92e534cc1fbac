// The update path for a 100 MiB package from a release server on loopback: the package download
// alone, the download and staging together, and beside them a plain libcurl download of the same
// file to disk, in the same run. The goal is that the download (and its checks) stays within 1.3
// times the plain download. Each iteration starts from an empty folder.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/random.h"
#include "core/update/download.h"
#include "core/update/stage.h"
#include "core/update/testing/release_signer.h"
#include "testing/releaseserver/releaseserver.h"
#include "testing/tempdir/tempdir.h"

namespace quilo {
namespace {

namespace fs = std::filesystem;

// The release server is started for this origin, and its host is spelled out again in TheWorld and
// BM_CurlDownload, where connections to it on port 443 are steered to the local port. All three
// must change together.
constexpr char kOrigin[] = "https://updates.example.test";

// The state that the benchmarks share. TheWorld fills it once, and the signer is optional only
// because it can be made no earlier than that.
struct World {
  tempdir::TempDir dir{"quilo-bench-"};
  std::optional<update::testing::ReleaseSigner> signer;
  std::unique_ptr<releaseserver::ReleaseServer> server;
  update::VerifiedRelease release;
  update::UpdateClient client;
  std::string url;
  int64_t size = 0;
  uint16_t port = 0;
};

// The inventory with two large programs, about 100 MiB in all, of incompressible bytes, stored.
World& TheWorld() {
  // Built on the first call and kept for the whole process. Each benchmark calls TheWorld before
  // its timed loop, so making the package is not measured.
  static World* w = [] {
    auto* w = new World;
    w->signer.emplace(*update::testing::ReleaseSigner::Make());
    std::vector<std::string> contents;
    std::vector<update::File> files;
    for (const std::string& p : update::Inventory()) {
      // The two large files come to 60 MiB + 40 MiB = 104857600 bytes, and every other entry gets
      // 4 KiB. If either name left the inventory, the package would shrink without an error.
      size_t n = 4096;
      if (p == "QuiloApp.exe") n = 60 << 20;
      if (p == "libcronet.dll") n = 40 << 20;
      contents.push_back(*base::RandomBytes(n));
      files.push_back({p, static_cast<int64_t>(n), base::Sha256Hex(contents.back())});
    }
    const std::string zip_path = w->dir.File("source.zip");
    int err = 0;
    zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (size_t i = 0; i < files.size(); ++i) {
      // With a last argument of 0, libzip borrows the buffer and reads it only in zip_close. So
      // contents must stay alive and unchanged until then, which is why it is filled completely in
      // the loop before.
      zip_source_t* src = zip_source_buffer(z, contents[i].data(), contents[i].size(), 0);
      zip_int64_t idx = zip_file_add(z, files[i].path.c_str(), src, ZIP_FL_ENC_UTF_8);
      zip_set_file_compression(z, idx, ZIP_CM_STORE, 0);
    }
    // The archive is written here, so it can be read back only afterwards. The 200 MiB cap leaves
    // room above the roughly 100 MiB of stored data.
    if (zip_close(z) != 0) std::abort();
    std::string package = *base::ReadFileCapped(zip_path, 200 << 20);

    // One fixed time serves both for making the release and for verifying it, so the result does
    // not depend on the day of the run.
    const base::Time now = *base::ParseRFC3339("2026-06-01T12:00:00Z");
    update::Release r = w->signer->MakeRelease(5, now, files);
    // Size and hash go in before Encode, because the signature is made over the encoded JSON. They
    // must also be taken before the package is moved into the server below.
    r.package_size = static_cast<int64_t>(package.size());
    r.package_sha256 = base::Sha256Hex(package);
    const std::string json = w->signer->Encode(r);
    w->release = *update::Verify(json, w->signer->Sign(json), now, w->signer->policy(), 0);
    w->size = r.package_size;

    w->server = std::move(*releaseserver::ReleaseServer::Start(kOrigin));
    w->url = r.package_url;
    w->server->Publish(base::ParseHttpsUrl(r.package_url)->path, std::move(package), "\"p5\"");
    // A copy of the signer's policy, extended with the server's own CA so that the client accepts
    // its TLS certificate.
    update::TrustPolicy p = w->signer->policy();
    p.root_cas.emplace();
    if (p.root_cas->AddPem(w->server->ca().cert_pem())) std::abort();
    const http::Transport::Options o = w->server->TransportOptions();
    w->client = update::HTTPClient(p, {o.resolver, o.connect_to});
    w->port = o.connect_to("updates.example.test", 443)->port;
    return w;
  }();
  return *w;
}

// Only removes what the last iteration left and does not create the folder. The calls sit inside
// the timed loops, so the removal counts in each benchmark.
std::string FreshFolder(World& w, const char* name) {
  const std::string folder = w.dir.File(name);
  fs::remove_all(folder);
  return folder;
}

void BM_CurlDownload(benchmark::State& state) {
  World& w = TheWorld();
  const std::string pem = w.server->ca().cert_pem();
  // Keeps the URL's host name for TLS while connecting to loopback. Curl does not copy the list,
  // so it is freed only after the last handle is gone.
  curl_slist* connect_to = curl_slist_append(
      nullptr, ("updates.example.test:443:127.0.0.1:" + std::to_string(w.port)).c_str());
  for (auto _ : state) {
    const std::string folder = FreshFolder(w, "curl");
    fs::create_directory(folder);
    FILE* out = std::fopen((folder + "/package.zip").c_str(), "wb");
    // A new handle for each iteration, so each download pays for its own connection and TLS
    // handshake.
    CURL* e = curl_easy_init();
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_URL, w.url.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_WRITEDATA, out);  // curl's own fwrite to the file
    if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("download failed");
    curl_easy_cleanup(e);
    // Closing flushes the remaining buffered bytes, within the measured time.
    std::fclose(out);
  }
  curl_slist_free_all(connect_to);
  state.SetBytesProcessed(state.iterations() * w.size);
}
// Wall-clock time, since much of a download is spent waiting rather than on this thread's CPU.
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Download(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    const std::string folder = FreshFolder(w, "download");
    auto got = update::Download(base::Context::Background(), &w.client, folder, nullptr, w.release);
    if (!got) state.SkipWithError(got.error().Text().c_str());
  }
  state.SetBytesProcessed(state.iterations() * w.size);
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_DownloadAndStage(benchmark::State& state) {
  World& w = TheWorld();
  // Returns an empty error for each file, so the figure leaves out the cost of a real per-file
  // check. The contents are random bytes, not real programs.
  const update::VerifyFileFunc accept = [](const std::string&, const update::File&) {
    return base::Error();
  };
  for (auto _ : state) {
    const std::string folder = FreshFolder(w, "full");
    // Download and staging both go below the one folder, so FreshFolder clears both.
    auto zip = update::Download(base::Context::Background(), &w.client, folder + "/download",
                                nullptr, w.release);
    if (!zip) {
      state.SkipWithError(zip.error().Text().c_str());
      // Without a package there is nothing to pass to Stage, and zip must not be dereferenced.
      break;
    }
    auto staged =
        update::Stage(base::Context::Background(), *zip, folder + "/Staging/op", accept, w.release);
    if (!staged) state.SkipWithError(staged.error().Text().c_str());
  }
  state.SetBytesProcessed(state.iterations() * w.size);
}
BENCHMARK(BM_DownloadAndStage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace quilo

BENCHMARK_MAIN();
