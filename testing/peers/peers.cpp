/*
 * Starts proxy programs and in-process servers inside a test's network namespace and ends them
 * together with the objects that stand for them. A Start function for a proxy prepares the
 * arguments or a configuration file, launches the program through Process, then waits in
 * WaitForPort, so the Process it returns has already taken a TCP connection. Work that belongs in
 * the namespace runs in a lambda given to ns.Run and leaves its results in captured locals;
 * SpawnTied instead lets the child enter the namespace. ConnServer needs no program: it passes
 * accepted connections to a callback on its own thread.
 */
#include "testing/peers/peers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/socket/socket.h"
#include "testing/testca/testca.h"

namespace quilo::peers {
namespace {

base::Error peerError(const std::string& what) { return base::Wrap(ErrPeer, what + ": %w"); }

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f);
}

}  // namespace

bool IsRoot() { return geteuid() == 0; }

base::Result<std::string> Sh(const Netns& ns, const std::string& cmd) {
  std::string out;
  // The initial -1 counts as a failure if popen never starts the command: its low seven bits are
  // all set, so WIFEXITED is false. A command ended by a signal fails the same check.
  int status = -1;
  auto ran = ns.Run([&] {
    // The shell is forked inside the lambda because a child inherits the network namespace of the
    // thread that forks it.
    FILE* f = popen((cmd + " 2>&1").c_str(), "r");
    if (f == nullptr) return;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    status = pclose(f);
  });
  if (!ran) return base::Fail(ran.error());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Fail(peerError("command failed: " + cmd + ": " + out));
  }
  return out;
}

// A failure comes back as text in place of the body, so a test that compares the result shows
// curl's message in its mismatch. The -S flag keeps that message despite -s, and --max-time ends a
// stuck transfer after 60 seconds.
std::string CurlViaSocks(const Netns& ns, const std::string& proxy, const std::string& url) {
  base::Result<std::string> body =
      Sh(ns, "curl -sS --max-time 60 --socks5-hostname " + proxy + " " + url);
  return body ? *body : body.error().Text();
}

base::Result<netns::PeerLink> MakeLink(uint8_t subnet) {
  auto link = netns::PeerLink::Create(subnet);
  if (!link) return base::Fail(link.error());
  if (base::Error err = link->client.AddRoute(*base::IpPrefix::Parse("0.0.0.0/0"),
                                              link->peer_address, link->client_if)) {
    return base::Fail(err);
  }
  return link;
}

base::Result<Process> Process::Spawn(const Netns& ns, std::vector<std::string> argv,
                                     const std::string& log_path) {
  pid_t pid = -1;
  int err = 0;
  auto ran = ns.Run([&] {
    // The pointer array is built before the fork and points into argv's own strings. Allocating in
    // the child could hang if another thread of the test held the heap lock at the moment of the
    // fork.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      // A process group of its own keeps terminal signals meant for the test, such as Ctrl-C, away
      // from the peer.
      setpgid(0, 0);
      signal(SIGPIPE, SIG_DFL);  // the peer programs run with the default, whatever the test set
      execvp(args[0], args.data());
      // _exit skips the exit handlers and buffered output copied from the test process. The parent
      // does not see a failed exec: Spawn still returns a Process, and the Start functions notice
      // only when WaitForPort finds no listener.
      _exit(127);
    }
    // Saved at once, since leaving the namespace may overwrite errno before the error is built
    // below.
    if (pid < 0) err = errno;
  });
  if (!ran) return base::Fail(ran.error());
  if (pid < 0) return base::Fail(base::OsErr("fork", argv[0], err));
  return Process(pid);
}

// Forks directly from the caller's thread, not inside ns.Run, so that the death signal is tied to
// the thread the caller controls. If that thread ends, the peer is killed even while the Process
// object still exists.
base::Result<Process> Process::SpawnTied(const Netns& ns, std::vector<std::string> argv,
                                         const std::string& log_path) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const int ns_fd = ns.fd();
  pid_t pid = fork();
  if (pid == 0) {
    // The death signal follows the forking thread; the check after it covers a parent that
    // ended before the request was made.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // Only the child changes namespace; the calling thread stays in its own. Exit code 126 tells
    // this failure from a failed exec, which gives 127.
    if (setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) return base::Fail(base::OsErr("fork", argv[0], errno));
  return Process(pid);
}

// The process held so far is killed and reaped before o's is taken over. o is left with -1, so
// just one object ever kills a given child; without the self check, an assignment to itself would
// kill the process it should keep.
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    this->~Process();
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

Process::~Process() {
  // A moved-from object holds -1, and kill with -1 would signal every process the test may signal,
  // with 0 its whole group.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status;
  // The wait reaps the child, so no zombie remains and its id cannot be reused while this object
  // still refers to it. SIGKILL cannot be caught, so the wait does not depend on the program's
  // cooperation.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

base::Error WaitForPort(const Netns& ns, const base::IpAddress& address, uint16_t port) {
  // The peer programs say nowhere that they listen: try until one connection is taken, for as
  // long as a busy machine may need to start them.
  bool ok = false;
  (void)ns.Run([&] {
    // The deadline is checked after an attempt, so at least one is made. A success is a real
    // connection, which the peer sees as one extra client that leaves without sending anything.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ok) {
      ok = socket::DialTcp(base::Context::Background(), address, port).has_value();
      if (ok || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  if (!ok)
    return peerError("nothing listens on " + base::HostPort{address.String(), port}.String());
  return {};
}

// "command" is a shell builtin, hence the shell. It searches PATH, as execvp does when the program
// is started.
bool HaveProgram(const std::string& name) {
  std::string cmd = "command -v " + name + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

base::Result<Certificates> Certificates::Make(const TempDir& dir,
                                              const std::vector<base::IpAddress>& ips,
                                              const std::string& name) {
  auto ca = testca::TestCA::Make("Quilo Test CA");
  if (!ca) return base::Fail(ca.error());
  // The certificate covers the host name and the text of each address, so clients can verify it by
  // either.
  std::vector<std::string> names = {name};
  for (const base::IpAddress& ip : ips) names.push_back(ip.String());
  auto leaf = ca->IssueServer(names);
  if (!leaf) return base::Fail(leaf.error());
  Certificates c;
  c.ca_pem = ca->cert_pem();
  // The file names are fixed: a second call with the same folder replaces the first call's files,
  // so certificates used side by side need separate folders.
  c.ca_file = dir.File("ca.pem");
  c.cert_file = dir.File("server.pem");
  c.key_file = dir.File("server.key");
  // The peer programs read their certificate and key from files.
  if (!writeFile(c.ca_file, c.ca_pem) || !writeFile(c.cert_file, leaf->cert_pem) ||
      !writeFile(c.key_file, leaf->key_pem)) {
    return base::Fail(peerError("write certificates to " + dir.path()));
  }
  return c;
}

base::Result<Process> StartMicrosocks(const Netns& ns, const TempDir& dir,
                                      const base::IpAddress& address, uint16_t port,
                                      const std::string& user, const std::string& password) {
  std::vector<std::string> argv = {"microsocks", "-i", address.String(), "-p",
                                   std::to_string(port)};
  // Without a user the proxy runs without authentication, and a password given alone is ignored.
  if (!user.empty()) {
    argv.insert(argv.end(), {"-u", user, "-P", password});
  }
  auto p = Process::Spawn(ns, argv, dir.File("microsocks.log"));
  if (!p) return p;
  // If the port never opens, the local Process is destroyed on return, which kills the program.
  // The other Start functions rely on this too.
  if (base::Error err = WaitForPort(ns, address, port)) return base::Fail(err);
  return p;
}

base::Result<Process> StartDante(const Netns& ns, const TempDir& dir,
                                 const base::IpAddress& address, uint16_t port,
                                 const std::vector<base::IpAddress>& external) {
  std::string conf = dir.File("danted.conf");
  std::string a = address.String();
  // The listening address is always an outgoing address as well; those in external are added after
  // it, one line each.
  std::string externals = "external: " + a + "\n";
  for (const base::IpAddress& e : external) externals += "external: " + e.String() + "\n";
  // Connections and UDP associations from the test hosts to the test hosts of both families
  // (2001:2::/48 for IPv6); the reverse rules pass the UDP replies.
  if (!writeFile(conf, "logoutput: " + dir.File("danted.log") + "\ninternal: " + a +
                           " port = " + std::to_string(port) + "\n" + externals +
                           "clientmethod: none\nsocksmethod: none\nuser.privileged: root\n"
                           "user.unprivileged: nobody\n"
                           "client pass { from: 198.18.0.0/15 to: 0.0.0.0/0 }\n"
                           "socks pass { from: 198.18.0.0/15 to: 198.18.0.0/15 }\n"
                           "socks pass { from: 198.18.0.0/15 to: 2001:2::/48 }\n"
                           "socks pass { from: 2001:2::/48 to: 198.18.0.0/15 }\n")) {
    return base::Fail(peerError("write " + conf));
  }
  auto p = Process::Spawn(ns, {"danted", "-f", conf, "-p", dir.File("danted.pid")},
                          dir.File("danted.out"));
  if (!p) return p;
  if (base::Error err = WaitForPort(ns, address, port)) return base::Fail(err);
  return p;
}

base::Result<Process> StartTinyproxy(const Netns& ns, const TempDir& dir,
                                     const base::IpAddress& address, uint16_t port) {
  std::string conf = dir.File("tinyproxy.conf");
  if (!writeFile(conf, "User nobody\nGroup nogroup\nPort " + std::to_string(port) + "\nListen " +
                           address.String() +
                           "\nTimeout 60\nMaxClients 64\nLogLevel Critical\n"
                           "Allow 198.18.0.0/15\nDisableViaHeader Yes\n")) {
    return base::Fail(peerError("write " + conf));
  }
  // The -d flag keeps tinyproxy in the foreground. If it went to the background, Process would
  // hold the id of a parent that had already exited, and the destructor would not stop the server.
  auto p = Process::Spawn(ns, {"tinyproxy", "-d", "-c", conf}, dir.File("tinyproxy.log"));
  if (!p) return p;
  if (base::Error err = WaitForPort(ns, address, port)) return base::Fail(err);
  return p;
}

base::Result<Process> StartSsServer(const Netns& ns, const TempDir& dir,
                                    const base::IpAddress& address, uint16_t port,
                                    const std::string& method, const std::string& password) {
  // The -u flag adds UDP relaying to TCP. The wait below checks the TCP port only, so it says
  // nothing about UDP.
  auto p = Process::Spawn(ns,
                          {"ss-server", "-s", address.String(), "-p", std::to_string(port), "-k",
                           password, "-m", method, "-u"},
                          dir.File("ss-server.log"));
  if (!p) return p;
  if (base::Error err = WaitForPort(ns, address, port)) return base::Fail(err);
  return p;
}

base::Result<Process> StartTrojan(const Netns& ns, const TempDir& dir,
                                  const base::IpAddress& address, uint16_t port,
                                  const std::string& password, const Certificates& certs,
                                  bool tied) {
  std::string conf = dir.File("trojan.json");
  // The password and file paths go into the JSON unescaped, so they must not contain quotes or
  // backslashes.
  std::string text = R"({"run_type": "server", "local_addr": ")" + address.String() +
                     R"(", "local_port": )" + std::to_string(port) +
                     R"(, "remote_addr": "127.0.0.1", "remote_port": 9, "password": [")" +
                     password + R"("], "log_level": 3, "ssl": {"cert": ")" + certs.cert_file +
                     R"(", "key": ")" + certs.key_file +
                     R"(", "key_password": "", "prefer_server_cipher": true, "alpn": ["http/1.1"],)"
                     R"( "reuse_session": true, "session_ticket": false, "session_timeout": 600,)"
                     R"( "plain_http_response": "", "curves": "", "dhparam": ""},)"
                     R"( "tcp": {"prefer_ipv4": false, "no_delay": true, "keep_alive": true,)"
                     R"( "reuse_port": false, "fast_open": false, "fast_open_qlen": 20},)"
                     R"( "mysql": {"enabled": false}})";
  if (!writeFile(conf, text)) return base::Fail(peerError("write " + conf));
  // Both ways run the same command; with tied, the calling thread must live as long as the server
  // is needed.
  auto p = tied ? Process::SpawnTied(ns, {"trojan", "-c", conf}, dir.File("trojan.log"))
                : Process::Spawn(ns, {"trojan", "-c", conf}, dir.File("trojan.log"));
  if (!p) return p;
  if (base::Error err = WaitForPort(ns, address, port)) return base::Fail(err);
  return p;
}

// The listener is opened inside the namespace and stays bound to it, so the accept thread can run
// outside. If listening fails, the constructor reports nothing and the caller has to ask ok().
ConnServer::ConnServer(const Netns& ns, const base::IpAddress& address, uint16_t port,
                       std::function<void(socket::Conn&)> serve)
    : serve_(std::move(serve)) {
  (void)ns.Run([&] {
    if (auto l = socket::Listener::Listen(address, port)) listener_ = std::move(*l);
  });
  thread_ = std::thread([this] {
    for (;;) {
      auto accepted = listener_.Accept();
      // A failed Accept ends the thread for good; this is also how the destructor stops it.
      if (!accepted) return;
      serve_(accepted->conn);
    }
  });
}

ConnServer::~ConnServer() {
  // The shutdown must come before the join, as it makes a blocked Accept fail. A callback still
  // running is waited for, so serve_ has to return by itself.
  listener_.Shutdown();
  thread_.join();
}

}  // namespace quilo::peers
