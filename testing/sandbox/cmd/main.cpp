// quilo-sandbox: runs one command inside the sandbox with the installed service running.
//
//   quilo-sandbox [--build DIR] [--uid N | --user NAME] [--elevated] [--alter FILE [--described]]
//                 [--connect] [--offer-next | --offer-next-later | --offer-faulty] [-- COMMAND...]
//
// Sets up the namespaces and machine folders, the test users, the world beside the sandbox (the
// hosts this machine lacks, printed one by one), the installation, the service manager and the
// service "QuiloVPN"; runs COMMAND as the given user (root by default; NAME may be "principal" or
// "admin" for the two test users; --elevated keeps the effective uid 0) while a capture on the
// world's side counts every packet the sandbox sends; then prints the capture's counts (and any
// leaked packet), stops the service, the manager and the world, and leaves nothing behind. With
// --connect, before COMMAND (which may then be left out), the principal sends "connect" over the
// control pipe; the phases are printed as they change until "protected", with the candidate and
// the capture's counts at that moment, then an HTTPS request of the principal to the world's web
// host through the tunnel, then "stop" and the return to "idle". With --offer-next the world's
// update feed offers the build's next release (made and signed before the service starts); with
// --offer-next-later it is made then but offered only once the command creates the file
// QUILO_SANDBOX_OFFER_NEXT names, so that no check of the service finds it before the command
// wants it found. With --offer-faulty the feed offers the next release with a front end whose
// health check fails (its service starts, the release health check does not pass).
// Every step prints what it did. The command sees:
//   QUILO_SANDBOX_PRINCIPAL   the principal's SID
//   QUILO_SANDBOX_USER_UID    the principal's uid
//   QUILO_SANDBOX_ADMIN_UID   the other administrator's uid
//   QUILO_SANDBOX_RELEASE     the release folder
//   QUILO_SANDBOX_BUILD       the build tree
//   QUILO_SANDBOX_NEXT_RELEASE  the id of the release the feed offers (with --offer-next)
//   QUILO_SANDBOX_OFFER_NEXT  the file whose creation makes the feed offer it (--offer-next-later)
//   QUILO_SANDBOX_EMAIL_CODE  the code that completes the world's e-mail sign-ins
// and the build tree's bin folder first on its PATH.
// Exit status: the command's (with --connect and no command: 0 when the connection was protected,
// leaked nothing and stopped again, else 1); 125 when the sandbox itself could not be set up; 2
// for usage.
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/broken_pipe.h"
#include "base/context.h"
#include "testing/sandbox/control.h"
#include "testing/sandbox/sandbox.h"
#include "testing/sandbox/world.h"

namespace {

using namespace quilo;
using namespace std::chrono_literals;

constexpr int kSetupFailed = 125;

constexpr std::string_view kUsage =
    "usage: quilo-sandbox [--build DIR] [--uid N | --user NAME] [--elevated]\n"
    "                     [--alter FILE [--described]] [--connect]\n"
    "                     [--offer-next | --offer-next-later | --offer-faulty]\n"
    "                     [-- COMMAND...]\n"
    "  --build      the build tree (default: the one this program was built in)\n"
    "  --uid N      run COMMAND as uid N (default 0)\n"
    "  --user NAME  run COMMAND as NAME: \"principal\", \"admin\", or a user of the sandbox\n"
    "  --elevated   with the effective uid 0 (an administrator's elevated process)\n"
    "  --alter FILE lay out FILE of the release with one byte changed (after the descriptor was\n"
    "               made; with --described the descriptor lists the changed bytes)\n"
    "  --connect    the principal connects, fetches the world's web host through the tunnel\n"
    "               and stops, before COMMAND\n"
    "  --offer-next the world's update feed offers the build's next release\n"
    "  --offer-next-later  the same, once COMMAND creates the file $QUILO_SANDBOX_OFFER_NEXT\n"
    "               (removed again once the offer stands)\n"
    "  --offer-faulty  the feed offers the next release with a front end that fails its check\n";

int usage(std::string_view problem) {
  if (!problem.empty()) std::cerr << "quilo-sandbox: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

void log(const std::string& line) {
  std::cout << "sandbox: " << line << std::endl;
}

int fail(const std::string& what) {
  std::cerr << "quilo-sandbox: " << what << std::endl;
  return kSetupFailed;
}

struct Options {
  sandbox::BuildTree build;
  std::optional<uint32_t> uid;
  std::string user;
  bool elevated = false;
  bool connect = false;
  bool offer_next = false;
  bool offer_later = false;
  bool offer_faulty = false;
  sandbox::InstallOptions install;
  std::vector<std::string> command;
};

std::string describeCounts(const sandbox::CaptureCounts& counts) {
  std::string by_permit;
  for (const auto& [label, n] : counts.by_permit) {
    by_permit += (by_permit.empty() ? "" : ", ") + label + " " + std::to_string(n);
  }
  return std::to_string(counts.packets) +
         " packets from the sandbox: " + std::to_string(counts.permitted) + " permitted" +
         (by_permit.empty() ? "" : " (" + by_permit + ")") + ", " + std::to_string(counts.link) +
         " link upkeep, " + std::to_string(counts.leaked) + " leaked, " +
         std::to_string(counts.dropped) + " not counted (dropped)";
}

void logLeaks(const sandbox::Capture& capture) {
  const std::vector<sandbox::Packet> leaks = capture.Leaks();
  for (size_t i = 0; i < leaks.size() && i < 20; ++i) log("leaked: " + leaks[i].String());
  if (leaks.size() > 20) log("leaked: ... and " + std::to_string(leaks.size() - 20) + " more");
}

// The principal connects, fetches the web host through the tunnel and stops again; true when
// every step did what it should and nothing leaked until "protected".
bool connectAndStop(const sandbox::BuildTree& build, uint32_t principal,
                    const sandbox::Capture& capture) {
  const sandbox::ControlClient control(build, principal);
  base::Result<sandbox::ControlReply> idle = control.Snapshot();
  if (!idle) {
    log("connect: no snapshot: " + idle.error().Text());
    return false;
  }
  log("connect: phase " + idle->phase + ", generation " + std::to_string(idle->generation));
  const auto start = std::chrono::steady_clock::now();
  base::Result<sandbox::ControlReply> sent =
      control.Send(sandbox::ConnectRequest(*idle, "sandbox-device-token-0123456789"));
  if (!sent || sent->code != "ok") {
    log("connect: refused: " + (sent ? sent->text : sent.error().Text()));
    return false;
  }
  log("connect: \"connect\" sent as uid " + std::to_string(principal) + ": " + sent->code +
      ", phase " + sent->phase);
  std::string phase = sent->phase;
  base::Result<sandbox::ControlReply> up = control.WaitFor(
      [&](const sandbox::ControlReply& r) {
        if (r.phase != phase) {
          phase = r.phase;
          log("connect: phase " + r.phase +
              (r.candidate.empty() ? "" : ", candidate " + r.candidate) + " (at " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count()) +
              " ms)");
        }
        return r.phase == "protected" || r.phase == "failed" || r.phase == "idle";
      },
      60s);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  if (!up || up->phase != "protected") {
    log("connect: not protected: " + (up ? up->text : up.error().Text()));
    return false;
  }
  log("connect: protected after " + std::to_string(ms) + " ms through candidate " + up->candidate);
  const sandbox::CaptureCounts at_protected = capture.Counts();
  log("capture at protected: " + describeCounts(at_protected));
  logLeaks(capture);
  bool ok = at_protected.leaked == 0;

  const std::string url = "https://" + std::string(sandbox::kWebHost) + "/";
  base::Result<sandbox::RunResult> fetched =
      sandbox::RunAs(principal, {"curl", "-sS", "--max-time", "30", url}, {.capture = true});
  const bool got =
      fetched && fetched->exit_code == 0 && fetched->output == "hello from the world\n";
  log("connect: " + url + " as uid " + std::to_string(principal) + ": " +
      (got ? "\"hello from the world\", through the tunnel"
           : "failed" + (fetched ? " (curl exit " + std::to_string(fetched->exit_code) + ")"
                                 : ": " + fetched.error().Text())));
  ok = ok && got;
  log("capture after the request: " + describeCounts(capture.Counts()));

  base::Result<sandbox::ControlReply> now = control.Snapshot();
  base::Result<sandbox::ControlReply> stopped =
      now ? control.Send(sandbox::StopRequest(*now)) : now;
  log("connect: \"stop\" sent: " + (stopped ? stopped->code : stopped.error().Text()));
  base::Result<sandbox::ControlReply> down = control.WaitFor(
      [](const sandbox::ControlReply& r) { return r.phase == "idle" && !r.busy; }, 60s);
  const bool is_idle = down && down->phase == "idle" && !down->busy && !down->traffic_blocked;
  log("connect: " + (is_idle ? std::string("idle again, traffic not blocked")
                             : "not idle: " + (down ? down->text : down.error().Text())));
  std::string links;
  for (const std::string& name : sandbox::NetworkInterfaces()) links += " " + name;
  log("connect: network interfaces left:" + links);
  return ok && is_idle;
}

// The first process of the sandbox's PID namespace: everything else runs below it, and when it
// ends the kernel ends whatever is left.
int inside(const Options& o) {
  if (base::Error err = sandbox::EnterNamespaces(log)) return fail(err.Text());
  if (base::Error err = sandbox::MountProc()) return fail(err.Text());
  log("PID namespace: new, with its own /proc (whatever is left ends with the sandbox)");
  if (base::Error err = sandbox::PrivateMachineFolders(log)) return fail(err.Text());
  base::Result<sandbox::TestUsers> users = sandbox::AddTestUsers(log);
  if (!users) return fail(users.error().Text());
  // The elevation tool the launcher asks for the administrator's consent.
  if (base::Error err = sandbox::InstallConsentStandIn(o.build, log)) return fail(err.Text());

  uint32_t uid = o.uid.value_or(0);
  if (o.user == "principal") {
    uid = users->principal.uid;
  } else if (o.user == "admin") {
    uid = users->admin.uid;
  } else if (!o.user.empty()) {
    struct passwd* pw = ::getpwnam(o.user.c_str());
    if (!pw) return fail("no user " + o.user + " in the sandbox");
    uid = pw->pw_uid;
  }

  base::Result<std::unique_ptr<sandbox::World>> world = sandbox::World::Start(log);
  if (!world) return fail(world.error().Text());

  base::Result<sandbox::Installed> installed =
      sandbox::LayOutInstallation(o.build, users->principal.sid, o.install, log);
  if (!installed) return fail("laying out the installation: " + installed.error().Text());
  std::string next_release;
  const std::string offer_file = o.build.dir + "/artifacts/sandbox-offer-next";
  std::jthread offer_later;
  if (o.offer_next) {
    base::Result<sandbox::FeedRelease> next =
        o.offer_faulty
            ? sandbox::MakeNextRelease(
                  o.build, log, {{"QuiloApp.exe", o.build.SignedNext("QuiloApp-unhealthy.exe")}})
            : sandbox::MakeNextRelease(o.build, log);
    if (!next) return fail("the next release: " + next.error().Text());
    next_release = next->release_id;
    const std::string feed = (*world)->update_origin() + (*world)->FeedPath("");
    if (!o.offer_later) {
      if (base::Error err = (*world)->OfferRelease(*next)) return fail(err.Text());
      log("the update feed " + feed + " offers " + next_release);
    } else {
      std::error_code ec;
      std::filesystem::create_directories(o.build.dir + "/artifacts", ec);
      std::filesystem::remove(offer_file, ec);
      log("the update feed " + feed + " offers " + next_release + " once " + offer_file +
          " exists");
      // Polls for the command's file; the world outlives this thread (joined before teardown).
      offer_later = std::jthread([&world, release = std::move(*next), offer_file,
                                  feed](std::stop_token stop) mutable {
        std::error_code ec;
        while (!stop.stop_requested() && !std::filesystem::exists(offer_file, ec)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (stop.stop_requested()) return;
        if (base::Error err = (*world)->OfferRelease(release)) {
          log("the update feed could not offer the next release: " + err.Text());
          return;
        }
        log("the update feed " + feed + " offers " + release.release_id);
        // Gone once the offer stands: the command may wait for that.
        std::filesystem::remove(offer_file, ec);
      });
    }
  }

  // As at a machine's start: the filter daemon (with the stored block in force) before the
  // service manager starts any service.
  base::Result<sandbox::FilterDaemonProcess> filterd =
      sandbox::FilterDaemonProcess::Start(o.build, log);
  if (!filterd) return fail(filterd.error().Text());
  base::Result<sandbox::ManagerProcess> manager = sandbox::ManagerProcess::Start(o.build, log);
  if (!manager) return fail(manager.error().Text());
  base::Result<scm::Manager> client = sandbox::ConnectManager(5s);
  if (!client) return fail("service manager: " + client.error().Text());
  const base::Context ctx = base::Context::Background();
  base::Result<scm::Service> service = sandbox::RegisterService(ctx, *client, *installed, log);
  if (!service) return fail(service.error().Text());
  base::Result<scm::ServiceStatus> started = sandbox::StartService(ctx, *service, log);
  if (!started) return fail(started.error().Text());
  if (started->current_state == scm::kRunning) {
    for (auto [what, path] : {std::pair{"control pipe", sandbox::ControlPipePath(installed->owner_sid)},
                              std::pair{"management pipe",
                                        sandbox::ManagementPipePath(installed->owner_sid)}}) {
      if (path) log(std::string(what) + ": " + *path);
    }
  }

  // Permitted: what the traffic guard lets through while a connection is wanted, with every
  // peer of the world as a candidate.
  std::vector<sandbox::Permit> permits = (*world)->ControlAndResolverPermits();
  for (const sandbox::Permit& p : (*world)->CandidatePermits()) permits.push_back(p);
  base::Result<std::shared_ptr<sandbox::Capture>> capture =
      (*world)->StartCapture(std::move(permits));
  if (!capture) return fail(capture.error().Text());
  log("capture on the world's end of the veth: counting every packet from the sandbox");

  int code = kSetupFailed;
  if (o.connect) {
    code = connectAndStop(o.build, users->principal.uid, **capture) ? 0 : 1;
  }
  if (!o.command.empty()) {
    std::cout << "sandbox: running as uid " << uid << ":";
    for (const std::string& a : o.command) std::cout << " " << a;
    std::cout << std::endl;
    base::Result<sandbox::RunResult> ran =
        sandbox::RunAs(uid, o.command,
                       {.elevated = o.elevated,
                        .env = {{"QUILO_SANDBOX_PRINCIPAL", users->principal.sid},
                                {"QUILO_SANDBOX_USER_UID", std::to_string(users->principal.uid)},
                                {"QUILO_SANDBOX_ADMIN_UID", std::to_string(users->admin.uid)},
                                {"QUILO_SANDBOX_RELEASE", installed->release_folder},
                                {"QUILO_SANDBOX_BUILD", o.build.dir},
                                {"QUILO_SANDBOX_NEXT_RELEASE", next_release},
                                {"QUILO_SANDBOX_OFFER_NEXT", o.offer_later ? offer_file : ""},
                                {"QUILO_SANDBOX_EMAIL_CODE", (*world)->EmailCode()},
                                {"PATH", o.build.dir + "/bin"}}});
    if (!ran) {
      std::cerr << "quilo-sandbox: " << ran.error().Text() << std::endl;
      code = kSetupFailed;
    } else {
      code = ran->exit_code;
      log("command exited with " + std::to_string(code));
    }
  }

  if (offer_later.joinable()) {
    offer_later.request_stop();
    offer_later.join();
  }
  (*capture)->Stop();
  log("capture: " + describeCounts((*capture)->Counts()));
  logLeaks(**capture);

  log("tearing down");
  if (base::Result<scm::ServiceStatus> stopped = sandbox::StopService(ctx, *service, log);
      !stopped) {
    std::cerr << "quilo-sandbox: " << stopped.error().Text() << std::endl;
  }
  client = base::Fail(base::Error::New("closed"));
  if (base::Error err = manager->Stop(log)) std::cerr << "quilo-sandbox: " << err.Text() << "\n";
  if (base::Error err = filterd->Stop(log)) std::cerr << "quilo-sandbox: " << err.Text() << "\n";
  if (base::Error err = (*world)->Stop(log)) std::cerr << "quilo-sandbox: " << err.Text() << "\n";
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  quilo::base::IgnoreBrokenPipe();
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--") {
      ++i;
      break;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--build") {
      std::optional<std::string> v = value();
      if (!v) return usage("--build needs a folder");
      o.build.dir = *v;
    } else if (arg == "--uid") {
      std::optional<std::string> v = value();
      char* end = nullptr;
      const unsigned long n = v ? std::strtoul(v->c_str(), &end, 10) : 0;
      if (!v || v->empty() || *end != '\0' || n > 0xFFFFFFFEul) return usage("--uid needs a number");
      o.uid = static_cast<uint32_t>(n);
    } else if (arg == "--user") {
      std::optional<std::string> v = value();
      if (!v || v->empty()) return usage("--user needs a name");
      o.user = *v;
    } else if (arg == "--elevated") {
      o.elevated = true;
    } else if (arg == "--connect") {
      o.connect = true;
    } else if (arg == "--offer-next") {
      o.offer_next = true;
    } else if (arg == "--offer-next-later") {
      o.offer_next = true;
      o.offer_later = true;
    } else if (arg == "--offer-faulty") {
      o.offer_next = true;
      o.offer_faulty = true;
    } else if (arg == "--alter") {
      std::optional<std::string> v = value();
      if (!v || v->empty()) return usage("--alter needs a file of the release");
      o.install.alter = sandbox::Alteration{.file = *v};
    } else if (arg == "--described") {
      if (!o.install.alter) return usage("--described goes after --alter FILE");
      o.install.alter->described = true;
    } else {
      return usage("unknown option " + std::string(arg));
    }
  }
  for (; i < argc; ++i) o.command.emplace_back(argv[i]);
  if (o.command.empty() && !o.connect) return usage("no command given");
  if (o.uid && !o.user.empty()) return usage("--uid and --user exclude each other");

  if (o.build.dir.empty()) {
    // <build>/bin/quilo-sandbox
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot tell where this program is: " + ec.message());
    o.build.dir = self.parent_path().parent_path().string();
  }
  {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(o.build.dir, ec);
    if (!ec) o.build.dir = abs.lexically_normal().string();
    while (o.build.dir.size() > 1 && o.build.dir.back() == '/') o.build.dir.pop_back();
  }
  if (::geteuid() != 0) return fail("must run as root (namespaces and mounts need it; try sudo)");
  if (base::Error err = o.build.Check()) return fail(err.Text());

  if (::unshare(CLONE_NEWPID) != 0) {
    return fail(std::string("unshare of a PID namespace failed: ") + std::strerror(errno));
  }
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int code = inside(o);
    std::cout.flush();
    std::fflush(stdout);
    ::_exit(code);
  }
  // The terminal's interrupt reaches the command; this process waits for the sandbox to finish.
  ::signal(SIGINT, SIG_IGN);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  log("namespaces gone; nothing left on the host");
  // Children of this process would be made in the sandbox's PID namespace, which has ended: exit
  // without the exit handlers (a leak checker among them) that would try.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}
