// A stand-in for each program of a release in the maintenance tests, copied under the programs'
// names into a fixture release folder.
//
//   <program> --build-info     prints <program>.buildinfo when that file exists, else the build's
//                              identity; exits with the number in <program>.buildexit, else 0
//   <program> --health-check   exits with the number in <program>.health, else 0
//   <program> --wait           runs until it is killed
//   <program> --principal SID  under the service manager: the service "QuiloVPN" (below)
//
// As the service it reads <program>.conf ("key=value" lines: run=<run folder of the pipes>,
// record=<file>, begin=<reply code to begin_maintenance>, linger=1, stop_code=<n>, nopipe=1,
// start_code=<n>, starting=1), reports start pending and running (with start_code=<n> it reports
// stopped with that code instead and ends, as a service whose start checks failed; with
// starting=1 it stays start pending until the file <record>.go exists), serves the owner's
// management pipe (any client; each request is answered "ok" with this run's epoch and the identity
// --build-info prints, unless begin= says otherwise for begin_maintenance; with nopipe=1 the pipe
// never opens), and appends to the record file what happens: "running <pid>", "request <command>
// <epoch> <operation> <release>", "control <n>", "stop pending", "stopped". With linger=1 a stop
// waits in stop pending until the file <record>.go exists.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/broken_pipe.h"
#include "base/context.h"
#include "base/json/json.h"
#include "core/management/protocol.h"
#include "core/management/server.h"
#include "core/releaseinfo/releaseinfo.h"
#include "core/update/status.h"
#include "platform/paths/paths.h"
#include "platform/pipe/pipe.h"
#include "platform/pipe/stream.h"
#include "platform/process/process.h"
#include "platform/scm/dispatcher.h"

namespace {

using namespace quilo;

std::string g_self;
std::string g_record;

std::string selfPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

int numberIn(const std::string& path, int fallback) {
  std::string text;
  if (!readFile(path, text)) return fallback;
  return std::atoi(text.c_str());
}

void record(const std::string& line) {
  if (g_record.empty()) return;
  if (FILE* f = std::fopen(g_record.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::string buildInfo() {
  std::string text;
  if (readFile(g_self + ".buildinfo", text)) return text;
  releaseinfo::WriteBuildInfo(releaseinfo::Current(), text);
  return text;
}

std::map<std::string, std::string> readConf() {
  std::map<std::string, std::string> conf;
  std::ifstream in(g_self + ".conf");
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) conf[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return conf;
}

management::Response answer(const management::Request& req, const std::string& epoch,
                            const std::map<std::string, std::string>& conf) {
  management::Response r;
  r.epoch = epoch;
  r.operation_id = req.operation_id;
  r.update =
      *json::Parse(*json::Encode(update::Snapshot{.state = update::UpdateState::kUpToDate}), 4096);
  r.info = *json::DecodeStrict<releaseinfo::Info>(buildInfo(), 4096);
  auto begin = conf.find("begin");
  if (req.command == management::Command::kBeginMaintenance && begin != conf.end()) {
    for (const auto& t : management::kReplyCodeTexts) {
      if (t.text == begin->second) r.code = t.value;
    }
  }
  return r;
}

void servePipe(pipe::Listener& listener, const std::string& epoch,
               const std::map<std::string, std::string>& conf) {
  while (true) {
    auto conn = listener.Accept();
    if (!conn) return;
    pipe::ConnectionStream stream(*conn);
    while (true) {
      auto frame = management::ReadFrame(stream);
      if (!frame) break;
      auto req = management::DecodeRequest(*frame);
      if (!req) break;
      record("request " + std::string(management::CommandText(*req)) + " " + req->epoch + " " +
             req->operation_id + " " + req->release_id);
      auto payload = management::EncodeResponse(answer(*req, epoch, conf));
      if (!payload || management::WriteFrame(stream, *payload)) break;
    }
    conn->Close();
  }
}

int runService(const std::string& owner) {
  const std::map<std::string, std::string> conf = readConf();
  auto value = [&](const std::string& key) {
    auto it = conf.find(key);
    return it == conf.end() ? std::string() : it->second;
  };
  g_record = value("record");
  const base::Context ctx;
  auto dispatcher = scm::Dispatcher::Connect(ctx, "QuiloVPN");
  if (!dispatcher) return 1;
  scm::Dispatcher& d = **dispatcher;
  if (d.Report(ctx, {.current_state = scm::kStartPending, .check_point = 1, .wait_hint_ms = 10000}))
    return 4;
  if (const int start_code = std::atoi(value("start_code").c_str()); start_code != 0) {
    record("start failed");
    (void)d.Report(ctx, {.current_state = scm::kStopped,
                         .win32_exit_code = scm::kErrorServiceSpecific,
                         .service_exit_code = static_cast<uint32_t>(start_code)});
    return 0;
  }
  if (value("starting") == "1") {
    record("starting");
    std::string ignored;
    while (!readFile(g_record + ".go", ignored)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  paths::MachinePaths paths;
  paths.run = value("run");
  auto endpoint = management::Endpoint(owner);
  if (!endpoint) return 5;
  // nopipe=1: a service whose pipe never opens.
  std::optional<pipe::Listener> listener;
  if (value("nopipe") != "1") {
    auto l = pipe::Listener::Listen(paths, *endpoint, {"D:P(A;;GA;;;SY)(A;;GA;;;WD)"});
    if (!l) {
      record("listen failed: " + l.error().Text());
      return 5;
    }
    listener.emplace(std::move(*l));
  }
  char epoch[33];
  std::snprintf(epoch, sizeof epoch, "%032x", process::CurrentPid());
  std::thread server([&] {
    if (listener) servePipe(*listener, epoch, conf);
  });
  int code = 3;
  if (d.Report(ctx, {.current_state = scm::kRunning,
                     .controls_accepted = scm::kAcceptStop | scm::kAcceptShutdown})) {
    code = 4;
  }
  if (code != 4) record("running " + std::to_string(process::CurrentPid()));
  while (code != 4) {
    auto req = d.Requests().Pop(ctx);
    if (!req) break;
    record("control " + std::to_string(req->control));
    if (req->control != scm::kControlStop && req->control != scm::kControlShutdown) continue;
    (void)d.Report(ctx,
                   {.current_state = scm::kStopPending, .check_point = 1, .wait_hint_ms = 30000});
    record("stop pending");
    if (value("linger") == "1") {
      std::string ignored;
      while (!readFile(g_record + ".go", ignored)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (listener) listener->Close();
    scm::StatusReport stopped{.current_state = scm::kStopped};
    if (const int stop_code = std::atoi(value("stop_code").c_str()); stop_code != 0) {
      stopped.win32_exit_code = scm::kErrorServiceSpecific;
      stopped.service_exit_code = static_cast<uint32_t>(stop_code);
    }
    record("stopped");
    (void)d.Report(ctx, stopped);
    code = 0;
    break;
  }
  if (listener) listener->Close();
  server.join();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  base::IgnoreBrokenPipe();
  g_self = selfPath();
  const std::string arg = argc == 2 || argc == 3 ? argv[1] : "";
  if (argc == 2 && arg == "--build-info") {
    const std::string text = buildInfo();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return numberIn(g_self + ".buildexit", 0);
  }
  if (argc == 2 && arg == "--health-check") return numberIn(g_self + ".health", 0);
  if (argc == 2 && arg == "--wait") {
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (argc == 3 && arg == "--principal" && scm::StartedByServiceManager()) {
    return runService(argv[2]);
  }
  return 2;
}
