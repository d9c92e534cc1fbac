// quilo-fake-account: the fake account API as a program, for the demo and manual tries.
//
//   quilo-fake-account --origin https://host[=ADDR:PORT] [--origin ...] [--ca-out FILE]
//                      [--script FILE] [--log]
//
// Each origin gets a TLS listener (on 127.0.0.1 and a free port unless ADDR:PORT is given) with a
// certificate from a CA made at start; --ca-out writes that CA's certificate (PEM) for clients to
// trust. The script is a JSON array of answers:
//
//   [{"origin": "", "method": "GET", "path": "/api/mobile/v1/capabilities", "status": 200,
//     "headers": [["Retry-After", "5"]], "body": "{...}", "fault": "", "delay_ms": 0,
//     "once": false}]
//
// origin "" answers for every origin; fault is "", "reset" or "close"; once answers a single
// request before the persistent answer. The program prints one line per origin,
// "listening ORIGIN ADDR:PORT", then "ready", and serves until stdin closes or it gets SIGINT or
// SIGTERM. With --log every request is printed to stderr as "ORIGIN METHOD TARGET" at the end.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/broken_pipe.h"
#include "base/json/json.h"
#include "testing/fakeaccount/fakeaccount.h"

namespace quilo::fakeaccount {
namespace {

struct ScriptEntry {
  std::string origin;
  std::string method;
  std::string path;
  int status = 200;
  std::vector<std::vector<std::string>> headers;
  std::string body;
  std::string fault;
  int64_t delay_ms = 0;
  bool once = false;
};
const json::Table<ScriptEntry>& JsonFields(json::Tag<ScriptEntry>) {
  static const json::Table<ScriptEntry> table{
      json::Field("origin", &ScriptEntry::origin, json::kOmitEmpty),
      json::Field("method", &ScriptEntry::method),
      json::Field("path", &ScriptEntry::path),
      json::Field("status", &ScriptEntry::status, json::kOmitEmpty),
      json::Field("headers", &ScriptEntry::headers, json::kOmitEmpty),
      json::Field("body", &ScriptEntry::body, json::kOmitEmpty),
      json::Field("fault", &ScriptEntry::fault, json::kOmitEmpty),
      json::Field("delay_ms", &ScriptEntry::delay_ms, json::kOmitEmpty),
      json::Field("once", &ScriptEntry::once, json::kOmitEmpty),
  };
  return table;
}

struct Script {
  std::vector<ScriptEntry> entries;
};
const json::Table<Script>& JsonFields(json::Tag<Script>) {
  static const json::Table<Script> table{json::Field("answers", &Script::entries)};
  return table;
}

int Usage() {
  std::cerr << "usage: quilo-fake-account --origin https://host[=ADDR:PORT] [--origin ...]\n"
               "                          [--ca-out FILE] [--script FILE] [--log]\n";
  return 2;
}

bool LoadScript(const std::string& path, FakeAccount& fake) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  // The file is a bare array; read it as the one member of a record.
  auto script = json::DecodeStrict<Script>("{\"answers\":" + ss.str() + "}", 64u << 20);
  if (!script) {
    std::cerr << "bad script " << path << ": " << script.error().Text() << "\n";
    return false;
  }
  for (const ScriptEntry& e : script->entries) {
    Answer a;
    a.status = e.status;
    for (const auto& h : e.headers) {
      if (h.size() != 2) {
        std::cerr << "bad script " << path << ": a header is [name, value]\n";
        return false;
      }
      a.headers.push_back({h[0], h[1]});
    }
    a.body = e.body;
    a.delay = std::chrono::milliseconds(e.delay_ms);
    if (e.fault == "reset") {
      a.fault = Answer::Fault::kReset;
    } else if (e.fault == "close") {
      a.fault = Answer::Fault::kClose;
    } else if (!e.fault.empty()) {
      std::cerr << "bad script " << path << ": unknown fault " << e.fault << "\n";
      return false;
    }
    if (e.once) {
      fake.Once(e.origin, e.method, e.path, std::move(a));
    } else {
      fake.On(e.origin, e.method, e.path, std::move(a));
    }
  }
  return true;
}

int Main(int argc, char** argv) {
  std::vector<OriginSpec> origins;
  std::string ca_out, script;
  bool log = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--origin") {
      std::string v = value();
      if (v.empty()) return Usage();
      size_t eq = v.find('=');
      origins.push_back({v.substr(0, eq), eq == std::string::npos ? "" : v.substr(eq + 1)});
    } else if (arg == "--ca-out") {
      ca_out = value();
      if (ca_out.empty()) return Usage();
    } else if (arg == "--script") {
      script = value();
      if (script.empty()) return Usage();
    } else if (arg == "--log") {
      log = true;
    } else {
      return Usage();
    }
  }
  if (origins.empty()) return Usage();

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before any thread starts

  auto fake = FakeAccount::Start(origins);
  if (!fake) {
    std::cerr << fake.error().Text() << "\n";
    return 1;
  }
  if (!script.empty() && !LoadScript(script, **fake)) return 1;
  if (!ca_out.empty()) {
    std::ofstream out(ca_out, std::ios::binary | std::ios::trunc);
    out << (*fake)->ca().cert_pem();
    if (!out) {
      std::cerr << "cannot write " << ca_out << "\n";
      return 1;
    }
  }
  for (const OriginSpec& o : origins) {
    std::cout << "listening " << o.origin << " "
              << (o.bind.empty() ? "127.0.0.1:" + std::to_string((*fake)->ListenPort(o.origin))
                                 : o.bind)
              << "\n";
  }
  std::cout << "ready" << std::endl;

  // Serve until stdin closes or a stop signal arrives.
  int sfd_pipe[2];
  if (pipe(sfd_pipe) != 0) return 1;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    (void)!write(sfd_pipe[1], "x", 1);
  });
  waiter.detach();
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sfd_pipe[0], POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    if (fds[0].revents) {
      char buf[256];
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  (*fake)->Stop();
  if (log) {
    for (const Recorded& r : (*fake)->Requests()) {
      std::cerr << r.origin << " " << r.method << " " << r.target << "\n";
    }
  }
  return 0;
}

}  // namespace
}  // namespace quilo::fakeaccount

int main(int argc, char** argv) {
  quilo::base::IgnoreBrokenPipe();
  return quilo::fakeaccount::Main(argc, argv);
}
