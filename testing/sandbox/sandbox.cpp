/*
 * Turns a build tree into an installed system inside private mount and network namespaces, and
 * runs the daemons and commands of that system for the tests. Order matters: the namespaces come
 * first, then the private folders, whose scratch space holds the overlay layers, the copies of the
 * user database and the package archive, then the users, one of whom owns the installation. What
 * laying out an installation returns feeds the next steps, such as the command line the service is
 * registered with. The daemons are child processes held by handles that end them. Failures come
 * back as values, and progress goes to a log that may be empty.
 */
#include "testing/sandbox/sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/secret.h"
#include "base/time.h"
#include "base/url.h"
#include "core/localipc/localipc.h"
#include "core/management/server.h"
#include "core/update/release.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"
#include "core/windowsinstall/system.h"
#include "maintenance/transactions/boot_order.h"
#include "platform/authenticode/authenticode.h"
#include "platform/identity/identity.h"
#include "platform/paths/paths.h"
#include "platform/pipe/pipe.h"
#include "platform/wfp/engine.h"
#include "platform/wfp/filterd.h"
#include "core/update/trust.h"
#include "testing/netns/netns.h"

#ifndef QUILO_SANDBOX_REGISTRY_FOLDER
#error "QUILO_SANDBOX_REGISTRY_FOLDER names the machine registry folder"
#endif

namespace quilo::sandbox {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sandbox's own scratch space: overlay layers and the user database copies.
constexpr std::string_view kScratch = "/run/.quilo-sandbox";

// Reads errno at the moment of the call, so it must come straight after the system call that
// failed, before anything else that could set errno again.
base::Error sysErr(std::string_view op, std::string_view path) {
  return base::OsErr(op, path, errno);
}

// An empty Log is allowed, which is how callers that pass nullptr stay silent.
void say(const Log& log, const std::string& line) {
  if (log) log(line);
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
// Every lstat failure, a refused permission among them, reads as "does not exist".
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Covers target with an empty filesystem; what lay there is hidden, not deleted. Without the mode
// option the root of a tmpfs is writable by everyone, and MS_NOSUID makes setuid bits on files run
// from this mount ineffective.
base::Error mountTmpfs(const std::string& target) {
  if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return sysErr("mount tmpfs", target);
  }
  return {};
}

// mkdir's mode is cut down by the umask, so chmod sets the exact one afterwards. A path that
// exists already is accepted and gets the mode as well.
base::Error makeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return sysErr("mkdir", path);
  if (::chmod(path.c_str(), mode) != 0) return sysErr("chmod", path);
  return {};
}

// Makes parent writable inside the namespace only: an overlay whose upper layer lives on the
// sandbox's tmpfs.
base::Error overlayParent(const std::string& parent, int index) {
  // Each overlay needs an upper and a work folder of its own, both on one filesystem, hence a
  // different index for each: index 0 gives /run/.quilo-sandbox/overlay0.
  const std::string base = std::string(kScratch) + "/overlay" + std::to_string(index);
  // The base folder stands first in the list because the other two are made inside it.
  for (const std::string& f : {base, base + "/upper", base + "/work"}) {
    if (base::Error err = makeFolder(f, 0755)) return err;
  }
  // The folder is its own lower layer: reads fall through to the host's files, while writes land
  // in the upper folder. For /etc the options start with "lowerdir=/etc,upperdir=". The path must
  // hold no comma or colon, since overlay options use both as separators.
  const std::string opts =
      "lowerdir=" + parent + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
  if (::mount("overlay", parent.c_str(), "overlay", 0, opts.c_str()) != 0) {
    return sysErr("mount overlay", parent);
  }
  return {};
}

struct PasswdEntry {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Splits every line at its colons and keeps empty fields: "sudo:x:27:" gives four fields, the last
// one empty, and a blank line gives a row with one empty field. AddTestUsers relies on both when
// it puts the group file together again.
std::vector<std::vector<std::string>> readColonFile(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
      const size_t colon = line.find(':', start);
      // With no colon left the count is npos, which takes the rest of the line as the last field.
      fields.push_back(line.substr(start, colon == std::string::npos ? colon : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

// Takes the leading decimal digits; text without any gives 0, so a malformed row marks id 0 as
// taken rather than failing.
uint32_t number(const std::string& text) {
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

base::Result<std::string> readSmall(const std::string& path, size_t cap) {
  base::Result<std::string> bytes = base::ReadFileCapped(path, cap);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "reading " + path + ": %w"));
  return bytes;
}

// The target file must exist already, as a bind mount needs something to cover. The covered file
// keeps its content, and the private propagation set in EnterNamespaces keeps the mount from
// showing on the host.
base::Error bindOver(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return sysErr("bind mount", target);
  }
  return {};
}

// A detached Ed25519 signature made with the PKCS#8 PEM key at key_path.
base::Result<std::string> signEd25519(const std::string& key_path, std::string_view message) {
  base::Result<std::string> pem = readSmall(key_path, 4096);
  if (!pem) return base::Fail(pem.error());
  // The BIO reads straight from pem's buffer without a copy, so pem has to stay unchanged until
  // the key is parsed. That is why the wipe comes only afterwards.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
      EVP_PKEY_free);
  // The key's text is wiped before the result is checked, so the failure path below leaves no copy
  // of it in this buffer either.
  base::Wipe(*pem);
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return base::Fail(base::Error::New(key_path + " is not an Ed25519 private key"));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(base::kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  // Ed25519 takes no separate digest, hence the null digest and the one-shot call over the whole
  // message. len goes in as the room in sig and comes out as the length written; any other length
  // than the full signature counts as a failure.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != sig.size()) {
    return base::Fail(base::Error::New("signing the release descriptor failed"));
  }
  return sig;
}

// Takes a Result so that callers can hand over an endpoint lookup directly; its failure is passed
// on before a path is made.
base::Result<std::string> pipePath(base::Result<std::string> name) {
  if (!name) return base::Fail(name.error());
  return pipe::PipePath(paths::MachinePaths::Default(), *name);
}

const char* stateName(uint32_t state) {
  switch (state) {
    case scm::kStopped: return "stopped";
    case scm::kStartPending: return "start pending";
    case scm::kStopPending: return "stop pending";
    case scm::kRunning: return "running";
    case scm::kContinuePending: return "continue pending";
    case scm::kPausePending: return "pause pending";
    case scm::kPaused: return "paused";
  }
  return "unknown";
}

// Ends the daemon child pid with SIGTERM and reaps it; logs "<what> ended (exit N)" and fails
// unless it exited with 0.
base::Error terminateDaemon(pid_t pid, const std::string& what, const std::string& program,
                            const Log& log) {
  ::kill(pid, SIGTERM);
  int status = 0;
  // A wait cut short by a signal is repeated, so that the child is reaped and leaves no zombie
  // behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported the way a shell does it: a daemon that SIGTERM (15) kills
  // outright counts as 143 and so as an error. Only one that handles the signal and exits with 0
  // ends well.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  say(log, what + " ended (exit " + std::to_string(code) + ")");
  return code == 0 ? base::Error{}
                   : base::Error::New(program + " ended with " + std::to_string(code));
}

}  // namespace

// ---- Build tree ----------------------------------------------------------------------------------

std::map<std::string, std::string> ReleasePrograms(const BuildTree& build) {
  // Maps each program's path within a release folder to the file in the build tree that supplies
  // its bytes.
  return {
      {"quilo-service.exe", build.Signed("quilo-service.exe")},
      {"libcronet.dll", build.Signed("libcronet.dll")},
      {"QuiloApp.exe", build.Signed("QuiloApp.exe")},
      {"Quilo.exe", build.Signed("Quilo.exe")},
      {"QuiloMaintenance.exe", build.Signed("QuiloMaintenance.exe")},
  };
}

// Starts from the current release and replaces the four executables; libcronet.dll stays the same
// file in both releases.
std::map<std::string, std::string> NextReleasePrograms(const BuildTree& build) {
  std::map<std::string, std::string> programs = ReleasePrograms(build);
  programs["quilo-service.exe"] = build.SignedNext("quilo-service.exe");
  programs["QuiloApp.exe"] = build.SignedNext("QuiloApp.exe");
  programs["Quilo.exe"] = build.SignedNext("Quilo.exe");
  programs["QuiloMaintenance.exe"] = build.SignedNext("QuiloMaintenance.exe");
  return programs;
}

// Looks only for the presence of the files, so that a half-built tree is reported by file name
// before anything is mounted or started. The programs of the next release are not looked for here;
// MakeNextRelease does that itself.
base::Error BuildTree::Check() const {
  if (dir.empty() || !exists(dir)) return base::Error::New("build tree " + dir + " not found");
  std::set<std::string> wanted = {Program("quilo-filterd"), Program("quilo-scmd"),
                                  Program("pipectl"), CodeSigningRoot(),
                                  CodeSigner(), ReleaseKey()};
  for (const auto& [name, file] : ReleasePrograms(*this)) wanted.insert(file);
  for (const std::string& f : wanted) {
    if (!exists(f)) {
      return base::Error::New(f + " is missing: build the tree first (cmake --build --preset ...)");
    }
  }
  return {};
}

// ---- Namespaces ----------------------------------------------------------------------------------

base::Error EnterNamespaces(const Log& log) {
  // The mount namespace comes first because every later mount relies on it. The new one starts as
  // a copy of the host's mounts.
  if (::unshare(CLONE_NEWNS) != 0) return sysErr("unshare", "mount namespace");
  // The copied mounts keep their propagation, and under a shared "/" a new mount would appear on
  // the host too. MS_REC applies the change to every mount below "/" as well, not just to the
  // root.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return sysErr("mount --make-rprivate", "/");
  }
  say(log, "mount namespace: new, propagation private (no mount reaches the host)");
  base::Result<netns::NetNamespace> ns = netns::NetNamespace::Create();
  if (!ns) return base::Wrap(ns.error(), "network namespace: %w");
  // setns moves the calling thread alone; threads and children it makes later inherit the
  // namespace. This call therefore belongs before any other thread is started.
  if (::setns(ns->fd(), CLONE_NEWNET) != 0) return sysErr("setns", "network namespace");
  say(log, "network namespace: new, loopback up, no other interface (nothing reaches the host's "
           "network or firewall)");
  return {};
}

// A proc mount shows the PID namespace of the process that mounts it. It must be called inside the
// sandbox's own PID namespace and mount namespace, or the processes listed would be the wrong ones
// or the host's /proc would be covered.
base::Error MountProc() {
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return sysErr("mount proc", "/proc");
  }
  return {};
}

// The folders an installation writes to outside /run. PrivateMachineFolders hides each one under
// an empty tmpfs and ClearMachineFolders empties each one, so a folder added here loses its host
// content within the sandbox.
std::vector<std::string> MachineFolders() {
  const paths::MachinePaths m = paths::MachinePaths::Default();
  return {m.program,
          m.data,
          QUILO_SANDBOX_REGISTRY_FOLDER,
          std::string(base::ParentPath(authenticode::SystemRootsPath())),
          "/etc/systemd/system",
          "/etc/udev/rules.d"};
}

std::string ScratchFolder() { return std::string(kScratch); }

// Guards against doing sandbox work on the host. Both conditions have to hold: the scratch folder
// exists, and this process either is process 1 or is not known to share the mount namespace of
// process 1.
bool InsideSandbox() {
  // The scratch folder is made on the sandbox's own /run, after its mount namespace was entered.
  if (!exists(std::string(kScratch))) return false;
  // And this is not the host's mount namespace, as far as process 1 shows it: the first process
  // of the sandbox's own PID namespace is process 1 there, and a container may hide the host's.
  if (::getpid() == 1) return true;
  struct stat mine, host;
  // When either link cannot be read there is nothing to compare, and the scratch folder found
  // above decides.
  if (::stat("/proc/self/ns/mnt", &mine) != 0 || ::stat("/proc/1/ns/mnt", &host) != 0) return true;
  // A namespace is identified by the inode and device behind its link in /proc. If both are equal,
  // this process shares the mount namespace of process 1 and the answer is false.
  return mine.st_ino != host.st_ino || mine.st_dev != host.st_dev;
}

// Must run after EnterNamespaces, since these mounts would otherwise cover the host's own folders.
// A folder that exists is covered directly; a missing one is first made in a private overlay of
// its parent, so that even the mkdir stays off the host's disk.
base::Error PrivateMachineFolders(const Log& log) {
  const paths::MachinePaths m = paths::MachinePaths::Default();
  // /run first: it holds volatile state only, and the sandbox's scratch space lives in it.
  if (base::Error err = mountTmpfs("/run")) return err;
  // Mode 0700 keeps the test users out of the scratch folder. The user database copies in it still
  // reach them, because the bind mounts give those files a path outside it.
  if (base::Error err = makeFolder(std::string(kScratch), 0700)) return err;
  for (const std::string& f : {m.run, m.user_run}) {
    if (base::Error err = makeFolder(f, 0755)) return err;
  }
  say(log, "tmpfs over /run (" + m.run + ", " + m.user_run + ")");
  std::vector<std::string> overlaid;
  for (const std::string& folder : MachineFolders()) {
    if (!exists(folder)) {
      // Only the last part of a missing path is made, so its direct parent has to exist.
      const std::string parent(base::ParentPath(folder));
      if (!exists(parent)) return base::Error::New("folder " + parent + " not found");
      // Folders with a common parent share one overlay: a second missing folder finds the first
      // one's overlay writable already. The list's size doubles as the index, so the overlays are
      // numbered 0, 1 and so on, apart from kConsentOverlay.
      if (std::find(overlaid.begin(), overlaid.end(), parent) == overlaid.end()) {
        if (base::Error err = overlayParent(parent, static_cast<int>(overlaid.size()))) return err;
        overlaid.push_back(parent);
        say(log, "private overlay over " + parent + " (the host's " + parent + " stays as it is)");
      }
      if (base::Error err = makeFolder(folder, 0755)) return err;
    }
    if (base::Error err = mountTmpfs(folder)) return err;
    say(log, "tmpfs over " + folder);
  }
  return {};
}

// Empties the folders but keeps the folders themselves, because they are mount points and could
// not be removed. The daemons' database and sockets live in them and go too, so stop the daemons
// first. Outside the sandbox this would delete the host's files.
base::Error ClearMachineFolders() {
  std::vector<std::string> folders = MachineFolders();
  folders.push_back(paths::MachinePaths::Default().run);
  for (const std::string& folder : folders) {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
      fs::remove_all(e.path(), ec);
      if (ec) return base::Error::New("clearing " + e.path().string() + ": " + ec.message());
    }
    if (ec) return base::Error::New("clearing " + folder + ": " + ec.message());
  }
  return {};
}

// ---- Users ---------------------------------------------------------------------------------------

base::Result<TestUsers> AddTestUsers(const Log& log) {
  // Both files are read in full before anything is covered. A second call in the same sandbox
  // would read the private copies, find its own names there and fail.
  base::Result<std::string> passwd = readSmall("/etc/passwd", 1 << 20);
  if (!passwd) return base::Fail(passwd.error());
  base::Result<std::string> group = readSmall("/etc/group", 1 << 20);
  if (!group) return base::Fail(group.error());

  // User and group ids go into one set, and so do the names, because each test user gets a single
  // number for both its uid and its gid and a group named like itself.
  std::set<uint32_t> taken;
  std::set<std::string> names;
  for (const auto& row : readColonFile(*passwd)) {
    if (row.size() >= 3) {
      taken.insert(number(row[2]));
      names.insert(row[0]);
    }
  }
  for (const auto& row : readColonFile(*group)) {
    if (row.size() >= 3) {
      taken.insert(number(row[2]));
      names.insert(row[0]);
    }
  }
  // Returns the first free id from a starting point and reserves it: with 1000 and 1001 taken,
  // pick(1000) gives 1002, and the administrator's search then starts at 1003.
  auto pick = [&](uint32_t from) {
    uint32_t id = from;
    while (taken.count(id)) ++id;
    taken.insert(id);
    return id;
  };
  TestUsers users;
  users.principal.name = "quilo-user";
  users.admin.name = "quilo-admin";
  for (const TestUser* u : {&users.principal, &users.admin}) {
    if (names.count(u->name)) {
      return base::Fail(base::Error::New("a user or group named " + u->name + " exists already"));
    }
  }
  users.principal.uid = users.principal.gid = pick(1000);
  users.admin.uid = users.admin.gid = pick(users.principal.uid + 1);

  // The administrators' group: sudo, made when the host has none.
  std::string group_out;
  bool sudo_found = false;
  for (auto row : readColonFile(*group)) {
    // A blank line would otherwise come back as an empty entry in the new group file.
    if (row.size() == 1 && row[0].empty()) continue;
    // The administrator joins the existing members: "sudo:x:27:" becomes "sudo:x:27:quilo-admin",
    // and "sudo:x:27:root" becomes "sudo:x:27:root,quilo-admin". All other rows are joined again
    // from their fields as they were.
    if (row.size() >= 4 && row[0] == "sudo") {
      row[3] += (row[3].empty() ? "" : ",") + users.admin.name;
      sudo_found = true;
    }
    for (size_t i = 0; i < row.size(); ++i) group_out += (i ? ":" : "") + row[i];
    group_out += "\n";
  }
  // The made group takes the first id from 27 on that neither the host nor the two test users
  // hold.
  if (!sudo_found) group_out += "sudo:x:" + std::to_string(pick(27)) + ":" + users.admin.name + "\n";
  std::string passwd_out = *passwd;
  // Without a closing line break the first added user would be glued to the last entry of the
  // host's file.
  if (!passwd_out.empty() && passwd_out.back() != '\n') passwd_out += '\n';
  for (TestUser* u : {&users.principal, &users.admin}) {
    const std::string home = paths::MachinePaths::Default().user_run + "/" + std::to_string(u->uid);
    passwd_out += u->name + ":x:" + std::to_string(u->uid) + ":" + std::to_string(u->gid) +
                  ":Quilo sandbox:" + home + ":/bin/sh\n";
    group_out += u->name + ":x:" + std::to_string(u->gid) + ":\n";
    // The home is made by root and then handed to the user. With mode 0700 and no chown, the user
    // could not enter it.
    if (base::Error err = makeFolder(home, 0700)) return base::Fail(err);
    if (::chown(home.c_str(), u->uid, u->gid) != 0) return base::Fail(sysErr("chown", home));
    // The SID is derived from the uid; LayOutInstallation takes it as the owner and turns it back
    // into a uid for the pipe folder.
    base::Result<std::string> sid = identity::SidForUid(u->uid);
    if (!sid) return base::Fail(sid.error());
    u->sid = *sid;
  }
  const std::string scratch(kScratch);
  // The new files are written complete in the scratch folder and only then bound over the
  // originals, so the host's files are not touched and no lookup sees a half-written one.
  if (base::Error err = base::AtomicWrite(scratch + "/passwd", passwd_out, 0644)) {
    return base::Fail(err);
  }
  if (base::Error err = base::AtomicWrite(scratch + "/group", group_out, 0644)) {
    return base::Fail(err);
  }
  // From here on, user lookups in this mount namespace find the test users; RunAs relies on that
  // for their groups and homes.
  if (base::Error err = bindOver(scratch + "/passwd", "/etc/passwd")) return base::Fail(err);
  if (base::Error err = bindOver(scratch + "/group", "/etc/group")) return base::Fail(err);
  say(log, "users (private /etc/passwd and /etc/group): " + users.principal.name + " uid " +
               std::to_string(users.principal.uid) + " " + users.principal.sid +
               " (the principal); " + users.admin.name + " uid " +
               std::to_string(users.admin.uid) + " " + users.admin.sid +
               " (another administrator, in sudo)");
  return users;
}

// ---- The administrator's consent ---------------------------------------------------------------

namespace {
// DeclineConsent makes and removes this file. The path spells out the scratch folder, so it has to
// change together with kScratch.
constexpr std::string_view kDeclineFile = "/run/.quilo-sandbox/consent-declined";
// The overlay of the tool's folder, apart from those of the machine folders (0, 1, ...).
constexpr int kConsentOverlay = 100;
}  // namespace

base::Error InstallConsentStandIn(const BuildTree& build, const Log& log) {
  const std::string tool(kElevationTool);
  struct stat st;
  // A regular file owned by root with the setuid bit is left as it is, so a second call does
  // nothing. lstat means that a symbolic link does not count, even one that leads to such a file.
  if (::lstat(tool.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
      (st.st_mode & S_ISUID) != 0) {
    return {};
  }
  base::Result<std::string> bytes = readSmall(build.Program(kConsentStandIn), 64 << 20);
  if (!bytes) return bytes.error();
  const std::string folder(base::ParentPath(tool));
  if (base::Error err = overlayParent(folder, kConsentOverlay)) return err;
  if (base::Error err = base::AtomicWrite(tool, *bytes, 0755)) return err;
  if (::chown(tool.c_str(), 0, 0) != 0) return sysErr("chown", tool);
  // The mode has to come last: on Linux a change of owner clears the setuid bit, so a chown after
  // this would take it away again.
  if (::chmod(tool.c_str(), 04755) != 0) return sysErr("chmod", tool);
  say(log, "consent stand-in at " + tool + " (setuid root, in a private overlay of " + folder +
               "): every elevation is consented at once");
  return {};
}

// The choice lasts until the next call, since it is a file and not a state of this process. Taking
// back a refusal that was never made succeeds, as ENOENT is accepted. The scratch folder must
// exist.
base::Error DeclineConsent(bool decline) {
  const std::string path(kDeclineFile);
  if (!decline) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysErr("unlink", path);
    return {};
  }
  return base::AtomicWrite(path, "declined\n", 0644);
}

// ---- The installation --------------------------------------------------------------------------

base::Error AlterOneByte(std::string& signed_program) {
  base::Result<std::string_view> content = authenticode::SignedContent(signed_program);
  if (!content) return content.error();
  if (content->empty()) return base::Error::New("the signed program is empty");
  // Flips the lowest bit of the last signed byte: 0x40 becomes 0x41. The size stays the same while
  // the digest of the content changes, and a second call undoes the first. The index assumes that
  // the signed content starts at the program's first byte.
  signed_program[content->size() - 1] ^= 0x01;
  return {};
}

namespace {

// The identity the service program prints with --build-info, validated: the one its records
// must carry.
base::Result<releaseinfo::Info> printedIdentity(const std::string& program) {
  // The program itself is asked, so the records match the file that is installed, and the next
  // release's identity comes from the next release's program rather than from this process.
  base::Result<RunResult> printed = RunAs(0, {program, "--build-info"}, {.capture = true});
  if (!printed) return base::Fail(printed.error());
  if (printed->exit_code != 0) {
    return base::Fail(base::Error::New(program + " --build-info failed"));
  }
  // The line feed that ends the printed text is cut off, so that the strict decoder gets the JSON
  // alone.
  std::string info_text = printed->output;
  while (!info_text.empty() && info_text.back() == '\n') info_text.pop_back();
  base::Result<releaseinfo::Info> info = json::DecodeStrict<releaseinfo::Info>(info_text, 4096);
  if (!info) return base::Fail(base::Wrap(info.error(), "build identity: %w"));
  if (base::Error err = releaseinfo::Validate(*info)) {
    return base::Fail(base::Wrap(err, "build identity: %w"));
  }
  return info;
}

// A release's files by their paths: the programs' bytes, and a license text for every other
// path of the inventory.
base::Result<std::map<std::string, std::string>> releaseFiles(
    const std::map<std::string, std::string>& programs) {
  std::map<std::string, std::string> files;
  for (const auto& [name, source] : programs) {
    // Each program is held in memory whole, up to 2 GiB, because the same bytes are hashed, packed
    // and written later.
    base::Result<std::string> bytes = base::ReadFileCapped(source, size_t{1} << 31);
    if (!bytes) return base::Fail(base::Wrap(bytes.error(), "reading " + source + ": %w"));
    files[name] = std::move(*bytes);
  }
  // Paths that a program already fills are kept. The map sorts by path, so the descriptor, the
  // archive and the log list the files in one order.
  for (const std::string& path : update::Inventory()) {
    if (!files.count(path)) files[path] = "License text of " + path + " (sandbox installation)\n";
  }
  return files;
}

// The descriptor of files as release `info`, published at `published` for 30 days, its package
// below the policy's feed and its programs signed by the build's code signer. The package's size
// and digest are the caller's to fill.
base::Result<update::Release> describeRelease(const BuildTree& build, const releaseinfo::Info& info,
                                              const update::TrustPolicy& policy,
                                              const std::map<std::string, std::string>& files,
                                              const base::Time& published) {
  base::Result<std::string> signer_pem = readSmall(build.CodeSigner(), 65536);
  if (!signer_pem) return base::Fail(signer_pem.error());
  base::Result<base::Certificate> signer = base::Certificate::FromPem(*signer_pem);
  if (!signer) return base::Fail(base::Wrap(signer.error(), build.CodeSigner() + ": %w"));
  update::Release r;
  r.schema_version = 1;
  r.product = info.product;
  r.channel = info.channel;
  r.release_id = windowsinstall::ReleaseIDOf(info, info.architecture);
  r.release_seq = info.release_seq;
  r.version = info.version;
  r.file_version = info.file_version;
  r.architecture = info.architecture;
  r.published_at = base::FormatRFC3339(published);
  // 24 * 30 makes 720 hours after publication.
  r.expires_at = base::FormatRFC3339(*published.Add(std::chrono::hours(24 * 30)));
  r.min_windows_build = policy.windows_build;
  r.management_protocol = {1, 1};
  r.vpn_protocol = {1, 1};
  const base::HttpsUrl& feed = *policy.base_url;
  // The release's name is appended without a slash, so the feed's path has to end with one:
  // "/feed/" and id "r1" give "/feed/r1.zip".
  r.package_url = feed.scheme + "://" + feed.host + feed.path + r.release_id + ".zip";
  for (const auto& [path, bytes] : files) {
    // Size and digest come from the bytes as they are now. Whatever changes in files before this
    // call is described; whatever changes after it no longer matches the descriptor.
    r.files.push_back({path, static_cast<int64_t>(bytes.size()), base::Sha256Hex(bytes)});
  }
  r.publisher_cert_sha256 = base::Sha256Hex(signer->Der());
  return r;
}

// A release's descriptor bytes and their signature by the build tree's release key.
struct SignedDescriptor {
  // The signature covers exactly these bytes. Encoding the release again, or adding a line break,
  // could break it, so the text is passed on and written as it is.
  std::string descriptor;
  std::string signature;
};

base::Result<SignedDescriptor> signDescriptor(const BuildTree& build, const update::Release& r) {
  base::Result<std::string> descriptor = json::Encode(r);
  if (!descriptor) return base::Fail(descriptor.error());
  base::Result<std::string> signature = signEd25519(build.ReleaseKey(), *descriptor);
  if (!signature) return base::Fail(signature.error());
  return SignedDescriptor{std::move(*descriptor), std::move(*signature)};
}

// The release folder as an install leaves it: the files, the descriptor and its signature.
base::Error writeReleaseFolder(const std::string& folder,
                               const std::map<std::string, std::string>& files,
                               const SignedDescriptor& release) {
  for (const auto& [path, bytes] : files) {
    const std::string target = folder + "/" + path;
    // Inventory paths may contain folders of their own, which are made here as needed.
    if (auto made = base::MakeFolders(base::ParentPath(target), 0755); !made) return made.error();
    // Only the .exe files get the execute bit; the library and the license texts are plain 0644
    // files.
    const uint32_t mode = path.ends_with(".exe") ? 0755 : 0644;
    if (base::Error err = base::AtomicWrite(target, bytes, mode)) return err;
  }
  // The descriptor and signature come after all the files they speak for, so a write that fails
  // half way leaves a folder without them.
  if (base::Error err = base::AtomicWrite(folder + "/release.json", release.descriptor, 0644)) {
    return err;
  }
  return base::AtomicWrite(folder + "/release.sig", release.signature, 0644);
}

// One line per file of the release, for the log.
std::string listing(const update::Release& r) {
  // Each entry begins with a line break, so the result can be appended to a log line. Of the 64
  // digits of a digest the first 16 are shown.
  std::string out;
  for (const update::File& f : r.files) {
    out += "\n    " + f.path + "  " + std::to_string(f.size) + " bytes  sha256 " +
           f.sha256.substr(0, 16) + "...";
  }
  return out;
}

// The files as a release package: a zip archive of stored entries (the programs do not shrink
// much, and storing keeps the sandbox quick), made in the scratch folder and read back.
base::Result<std::string> zipPackage(const std::map<std::string, std::string>& files) {
  // The archive's name is fixed, so two packages must not be made at the same time in one sandbox.
  const std::string path = std::string(kScratch) + "/next-package.zip";
  int code = 0;
  // ZIP_TRUNCATE drops the entries of an archive left by an earlier run instead of adding to them.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) {
    return base::Fail(base::Error::New("zip_open " + path + ": error " + std::to_string(code)));
  }
  // The error text belongs to the archive and has to be copied before zip_discard frees it.
  // Discarding also releases the sources the archive has taken over.
  auto failed = [&](const std::string& what) {
    base::Error err = base::Error::New(what + ": " + zip_strerror(z));
    zip_discard(z);
    ::unlink(path.c_str());
    return base::Fail(err);
  };
  for (const auto& [name, bytes] : files) {
    // The bytes stay in files until zip_close has written them.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    if (!src) return failed("zip source " + name);
    const zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    // zip_file_add takes the source over only when it succeeds. After a failure it is still this
    // function's to free; after a success it must not be freed here.
    if (i < 0) {
      zip_source_free(src);
      return failed("zip entry " + name);
    }
    if (zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0) != 0) {
      return failed("zip entry " + name);
    }
  }
  // The archive is written by this call, not by the additions above. When it fails the handle
  // stays open, so it is discarded like after any other failure.
  if (zip_close(z) != 0) return failed("zip_close " + path);
  base::Result<std::string> bytes = base::ReadFileCapped(path, size_t{1} << 32);
  ::unlink(path.c_str());
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "reading " + path + ": %w"));
  return bytes;
}

// Drops the fraction of the second, as the descriptor's text carries whole seconds: 5.7 s becomes
// 5 s. Rounding down also keeps the publication from lying after the time at which the descriptor
// is verified.
base::Time publishedNow() {
  const int64_t now_s = base::Time::FromSystemClock(std::chrono::system_clock::now()).Unix();
  return *base::Time::FromUnix(now_s);
}

}  // namespace

// Does in one go what a first install leaves behind: folders, release files, receipt, installation
// record, code-signing root and start order. Every input is prepared and verified before the
// release folder is written. It starts no daemon, and a failure leaves in place what was written
// up to then, which ClearMachineFolders can empty.
base::Result<Installed> LayOutInstallation(const BuildTree& build, std::string_view owner_sid,
                                           const InstallOptions& options, const Log& log) {
  Installed out;
  out.owner_sid = std::string(owner_sid);
  base::Result<windowsinstall::Layout> layout =
      windowsinstall::LayoutFor(paths::MachinePaths::Default());
  if (!layout) return base::Fail(base::Wrap(layout.error(), "install layout: %w"));
  out.layout = *layout;
  // The folders and gate files an install makes first (the maintenance gate among them, which
  // the service probes before it hands a release over).
  if (base::Error err = windowsinstall::EnsureLayout(out.layout, owner_sid)) {
    return base::Fail(base::Wrap(err, "install layout: %w"));
  }
  // The installing user's pipe folder, where that user's launcher serves the owner bridge to the
  // maintenance program of a first install: only root makes it, as the setup does.
  base::Result<uint32_t> owner_uid = identity::UidForSid(owner_sid);
  if (!owner_uid) return base::Fail(base::Wrap(owner_uid.error(), "the owner's user: %w"));
  const paths::MachinePaths machine = paths::MachinePaths::Default();
  if (base::Error err = pipe::EnsureUserFolder(machine, *owner_uid)) {
    return base::Fail(base::Wrap(err, "the owner's pipe folder: %w"));
  }
  say(log, "the owner's pipe folder: " + pipe::UserPipeFolder(machine, *owner_uid));

  // The identity comes from the build's signed service, even when options.programs puts another
  // file in its place.
  base::Result<releaseinfo::Info> info = printedIdentity(build.Signed("quilo-service.exe"));
  if (!info) return base::Fail(info.error());
  out.info = *info;
  out.release_id = windowsinstall::ReleaseIDOf(*info, info->architecture);

  base::Result<update::TrustPolicy> policy = update::BuildTrust();
  if (!policy) return base::Fail(base::Wrap(policy.error(), "the build's update trust: %w"));

  // The release's files: the signed programs and the license texts.
  std::map<std::string, std::string> programs = ReleasePrograms(build);
  // A file of the caller replaces the program of the same name, or joins the release under a new
  // one.
  for (const auto& [name, file] : options.programs) programs[name] = file;
  base::Result<std::map<std::string, std::string>> release_files = releaseFiles(programs);
  if (!release_files) return base::Fail(release_files.error());
  std::map<std::string, std::string>& files = *release_files;
  // Changes the copy in memory; the build tree's file is untouched. It runs at one of two points,
  // and the point decides which check the altered file can fail.
  auto alter = [&]() -> base::Error {
    auto it = files.find(options.alter->file);
    if (it == files.end()) return base::Error::New("no release file " + options.alter->file);
    return AlterOneByte(it->second);
  };
  // Altered before the description, the file matches its digest in the descriptor, and only its
  // own code signature no longer fits.
  if (options.alter && options.alter->described) {
    if (base::Error err = alter()) return base::Fail(err);
  }

  base::Result<update::Release> described =
      describeRelease(build, *info, *policy, files, publishedNow());
  if (!described) return base::Fail(described.error());
  update::Release& r = *described;
  if (options.packaged) {
    // The package is made before the second point of alteration, so an undescribed change reaches
    // the installed files but not the package.
    base::Result<std::string> package = zipPackage(files);
    if (!package) return base::Fail(package.error());
    out.package = std::move(*package);
    // Size and digest have to be filled in before signDescriptor, as the signature covers them
    // too.
    r.package_size = static_cast<int64_t>(out.package.size());
    r.package_sha256 = base::Sha256Hex(out.package);
    base::Result<base::HttpsUrl> package_url = base::ParseHttpsUrl(r.package_url);
    if (!package_url) return base::Fail(package_url.error());
    out.package_path = package_url->path;
  } else {
    // The installed release was never downloaded: its package fields describe the inventory.
    std::string inventory_text;
    // The size is the sum of the files: 100 and 50 bytes give 150. The digest is that of a text
    // with one "path sha256" line per file.
    for (const update::File& f : r.files) {
      inventory_text += f.path + " " + f.sha256 + "\n";
      r.package_size += f.size;
    }
    r.package_sha256 = base::Sha256Hex(inventory_text);
  }
  base::Result<SignedDescriptor> signed_release = signDescriptor(build, r);
  if (!signed_release) return base::Fail(signed_release.error());
  const std::string& descriptor = signed_release->descriptor;
  const std::string& signature = signed_release->signature;

  const base::Time now = base::Time::FromSystemClock(std::chrono::system_clock::now());
  // Tests the descriptor against the build's own trust before any release file is written, so a
  // wrong key or policy is reported here and not later by the service. The outcome is also what
  // the receipt is made from.
  base::Result<update::VerifiedRelease> verified =
      update::Verify(descriptor, signature, now, *policy, 0);
  if (!verified) {
    return base::Fail(base::Wrap(verified.error(),
                                 "the descriptor does not verify under the build's trust: %w"));
  }

  // Altered after the verification, the file on disk no longer has the digest that the signed
  // descriptor lists for it.
  if (options.alter && !options.alter->described) {
    if (base::Error err = alter()) return base::Fail(err);
  }

  base::Result<std::string> folder = out.layout.ReleasePath(out.release_id);
  if (!folder) return base::Fail(folder.error());
  out.release_folder = *folder;
  if (base::Error err = writeReleaseFolder(out.release_folder, files, *signed_release)) {
    return base::Fail(err);
  }
  // The launcher lives at the installation root as well, as the release switch puts it there.
  const std::string root_launcher = out.layout.root + "/Quilo.exe";
  // Taken from the same map as the release folder, so a replaced or altered launcher is the same
  // at both places. The entry is present in every case, as ReleasePrograms names it.
  if (base::Error err = base::AtomicWrite(root_launcher, files.at("Quilo.exe"), 0755)) {
    return base::Fail(base::Wrap(err, "root launcher: %w"));
  }
  say(log, "release " + out.release_id + " in " + out.release_folder + ":" + listing(r));
  say(log, "release.json: " + std::to_string(r.files.size()) + " files, " + info->version + " (" +
               info->channel + ", revision " + info->revision.substr(0, 12) + "), published " +
               r.published_at + "; release.sig: Ed25519 by " + build.ReleaseKey());
  if (options.alter) {
    say(log, "altered on purpose: one byte of " + options.alter->file +
                 (options.alter->described ? " (the descriptor lists the altered bytes)"
                                           : " (after the descriptor was made)"));
  }

  // The receipt records the descriptor as verified, so an undescribed alteration does not show in
  // it. It uses the same time as the verification.
  if (base::Error err = windowsinstall::RecordReceipt(now, out.layout, *verified)) {
    return base::Fail(base::Wrap(err, "receipt: %w"));
  }
  say(log, "receipt: " + windowsinstall::ReceiptPath(out.layout, out.release_id));

  // The fields are given by position, so their order has to follow the struct. Release id, channel
  // and sequence repeat what the descriptor says, as all of them derive from the same identity.
  const windowsinstall::Installation record{out.owner_sid,      info->architecture, out.release_id,
                                            "",                 info->channel,      info->release_seq,
                                            *info};
  if (base::Error err = windowsinstall::WriteInstallation(out.layout, record)) {
    return base::Fail(base::Wrap(err, "installation record: %w"));
  }
  say(log, "installation record: " + out.layout.installation + " (owner " + out.owner_sid +
               ", active release " + out.release_id + ")");

  base::Result<std::string> root = readSmall(build.CodeSigningRoot(), 65536);
  if (!root) return base::Fail(root.error());
  const std::string roots_path(authenticode::SystemRootsPath());
  // The folder of this file is one of MachineFolders, so the development root is accepted within
  // the sandbox and the host's list of roots stays unchanged.
  if (base::Error err = base::AtomicWrite(roots_path, *root, 0644)) return base::Fail(err);
  say(log, "code-signing roots: " + roots_path + " (the build's development root)");

  // The machine's start order as a first install writes it, in the sandbox's own /etc; nothing
  // is told of it (systemd does not run the sandbox), which starts the daemons itself.
  transactions::BootOrder boot;
  if (base::Error err = transactions::InstallBootOrder(boot)) {
    return base::Fail(base::Wrap(err, "start order: %w"));
  }
  std::string boot_files;
  for (const transactions::BootFile& f : transactions::BootOrderFiles(boot)) {
    boot_files += (boot_files.empty() ? "" : ", ") + f.path;
  }
  say(log, "start order: " + boot_files);

  out.service_command_line =
      windowsinstall::ServiceCommandLine(out.layout, out.release_id, out.owner_sid);
  return out;
}

// ---- The next release ---------------------------------------------------------------------------

base::Result<FeedRelease> MakeNextRelease(const BuildTree& build, const Log& log,
                                          const std::map<std::string, std::string>& programs) {
  // Writes nothing to the installation: package, descriptor and signature are returned in memory,
  // with the URL path at which a feed has to serve the package.
  FeedRelease out;
  std::map<std::string, std::string> next = NextReleasePrograms(build);
  for (const auto& [name, file] : programs) next[name] = file;
  // The next release's programs are outside BuildTree::Check, so a tree without them is reported
  // here, by file name, before any work is done.
  for (const auto& [name, file] : next) {
    if (!exists(file)) {
      return base::Fail(base::Error::New(file + " is missing: build the tree's next release first "
                                                "(cmake --build --preset ...)"));
    }
  }
  base::Result<releaseinfo::Info> info = printedIdentity(build.SignedNext("quilo-service.exe"));
  if (!info) return base::Fail(info.error());
  out.info = *info;
  out.release_id = windowsinstall::ReleaseIDOf(*info, info->architecture);
  base::Result<update::TrustPolicy> policy = update::BuildTrust();
  if (!policy) return base::Fail(base::Wrap(policy.error(), "the build's update trust: %w"));

  base::Result<std::map<std::string, std::string>> files = releaseFiles(next);
  if (!files) return base::Fail(files.error());
  base::Result<std::string> package = zipPackage(*files);
  if (!package) return base::Fail(package.error());
  out.package = std::move(*package);
  base::Result<update::Release> r = describeRelease(build, *info, *policy, *files, publishedNow());
  if (!r) return base::Fail(r.error());
  // The package holds every byte by now and the descriptor has the digests, so the unpacked copies
  // are dropped to save memory.
  files->clear();
  r->package_size = static_cast<int64_t>(out.package.size());
  r->package_sha256 = base::Sha256Hex(out.package);
  base::Result<base::HttpsUrl> package_url = base::ParseHttpsUrl(r->package_url);
  if (!package_url) return base::Fail(package_url.error());
  out.package_path = package_url->path;

  base::Result<SignedDescriptor> signed_release = signDescriptor(build, *r);
  if (!signed_release) return base::Fail(signed_release.error());
  out.descriptor = std::move(signed_release->descriptor);
  out.signature = std::move(signed_release->signature);
  // A newer release than any installed one: it must verify above the running sequence.
  const base::Time now = base::Time::FromSystemClock(std::chrono::system_clock::now());
  base::Result<update::VerifiedRelease> verified = update::Verify(
      out.descriptor, out.signature, now, *policy, releaseinfo::Current().release_seq);
  if (!verified) {
    return base::Fail(base::Wrap(verified.error(),
                                 "the next release does not verify under the build's trust: %w"));
  }
  say(log, "next release " + out.release_id + " (" + info->version + ", file version " +
               info->file_version + ", sequence " + std::to_string(info->release_seq) +
               "):" + listing(*r));
  say(log, "its package: " + r->package_url + ", " + std::to_string(r->package_size) +
               " bytes, sha256 " + r->package_sha256.substr(0, 16) +
               "...; release.sig: Ed25519 by " + build.ReleaseKey());
  return out;
}

// ---- The filter daemon ---------------------------------------------------------------------------

base::Result<FilterDaemonProcess> FilterDaemonProcess::Start(const BuildTree& build,
                                                             const Log& log) {
  const std::string program = build.Program("quilo-filterd");
  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(sysErr("fork", program));
  // The child gets a session of its own, out of reach of the terminal's signals, and asks for
  // SIGTERM when the thread that forked it ends, so an aborted test leaves no daemon behind. For
  // the same reason Start has to be called from a thread that outlives the daemon.
  if (pid == 0) {
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A signal mask survives fork and exec. Were SIGTERM blocked in the parent, the daemon would
    // start with it blocked, and the wait in terminateDaemon could last forever.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execl(program.c_str(), "quilo-filterd", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // From here on the handle owns the child, so any early return ends and reaps it through the
  // destructor.
  FilterDaemonProcess daemon(pid);
  const paths::MachinePaths m = paths::MachinePaths::Default();
  const wfp::Machine machine{.filterd_socket = wfp::FilterdSocketPath(m.run)};
  // Serving means the stored objects are in force: a session opens once it does.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (true) {
    auto probe = wfp::Session::Open(machine, {"quilo-sandbox", 0, 0});
    if (probe) break;
    int status = 0;
    // Notices a daemon that has ended, for example with 127 after a failed exec, without waiting
    // out the ten seconds. This call has reaped the child, so the handle must forget the pid: the
    // system may give the number to another process.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      daemon.pid_ = -1;
      return base::Fail(base::Error::New("quilo-filterd ended at its start"));
    }
    if (std::chrono::steady_clock::now() >= until) {
      return base::Fail(base::Wrap(probe.error(), "quilo-filterd: %w"));
    }
    std::this_thread::sleep_for(10ms);
  }
  say(log, "filter daemon started: quilo-filterd pid " + std::to_string(pid) + " (state " +
               wfp::FilteringStatePath(m.data) + ", socket " + wfp::FilterdSocketPath(m.run) +
               ")");
  return daemon;
}

FilterDaemonProcess::~FilterDaemonProcess() { Stop(nullptr); }

base::Error FilterDaemonProcess::Stop(const Log& log) {
  // Makes a second Stop, and the destructor after a Stop, do nothing. The test is vital as well:
  // kill with -1 would signal every process it may reach, and with 0 the caller's whole process
  // group.
  if (pid_ <= 0) return {};
  // The pid is taken out of the handle before the wait, so even a failed end is not tried a second
  // time.
  return terminateDaemon(std::exchange(pid_, -1), "filter daemon", "quilo-filterd", log);
}

// ---- The service manager -------------------------------------------------------------------------

base::Result<ManagerProcess> ManagerProcess::Start(const BuildTree& build, const Log& log) {
  const std::string program = build.Program("quilo-scmd");
  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(sysErr("fork", program));
  if (pid == 0) {
    // A session of its own: an interrupt at the terminal reaches the command only, and the
    // sandbox then stops the service and the manager in order.
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The empty mask lets the manager receive the SIGTERM that ends it, whatever this process has
    // blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);  // this program ignores it; what it runs gets the default
    ::execl(program.c_str(), "quilo-scmd", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ManagerProcess manager(pid);
  // A connection is the proof that the manager serves; the client itself is not kept, and callers
  // make their own. If none comes about in ten seconds, the destructor ends the child.
  base::Result<scm::Manager> client = ConnectManager(10s);
  if (!client) return base::Fail(base::Wrap(client.error(), "quilo-scmd: %w"));
  const paths::MachinePaths m = paths::MachinePaths::Default();
  say(log, "service manager started: quilo-scmd pid " + std::to_string(pid) + " (database " +
               m.data + "/scm/services.json, socket " + m.run + "/scm/scm.sock)");
  return manager;
}

ManagerProcess::~ManagerProcess() { Stop(nullptr); }

base::Error ManagerProcess::Stop(const Log& log) {
  if (pid_ <= 0) return {};
  return terminateDaemon(std::exchange(pid_, -1), "service manager", "quilo-scmd", log);
}

// Tries at least once, even with no patience at all, and returns the last attempt's error when the
// time is up. The retries cover the moments before a new manager has its socket open.
base::Result<scm::Manager> ConnectManager(std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (true) {
    base::Result<scm::Manager> m = scm::Manager::Connect(paths::MachinePaths::Default().run);
    if (m || std::chrono::steady_clock::now() >= until) return m;
    std::this_thread::sleep_for(10ms);
  }
}

base::Result<scm::Service> RegisterService(const base::Context& ctx, scm::Manager& manager,
                                           const Installed& installed, const Log& log) {
  const scm::ServiceConfig config{.service_type = scm::kServiceWin32OwnProcess,
                                  .start_type = scm::kAutoStart,
                                  .error_control = scm::kErrorControlNormal,
                                  .binary_path_name = installed.service_command_line,
                                  .service_start_name = std::string(scm::kLocalSystem),
                                  .display_name = "Quilo VPN"};
  base::Result<scm::Service> service = manager.Create(ctx, kServiceName, config);
  if (!service) return base::Fail(base::Wrap(service.error(), "registering QuiloVPN: %w"));
  // Recovery is set before the service is handed out, so it is in place before the first start. A
  // failure here is returned without taking the registration back.
  if (base::Error err = windowsinstall::ConfigureCrashRecovery(ctx, *service, true)) {
    return base::Fail(base::Wrap(err, "crash recovery of QuiloVPN: %w"));
  }
  say(log, "service QuiloVPN registered: own process, auto start, LocalSystem, binary path " +
               config.binary_path_name);
  say(log, "failure actions: restart after 2 s, 5 s, 10 s; reset after 86400 s; crashes only");
  return service;
}

// Asks every 10 ms, so a state that passes more quickly can be missed; predicates should name
// states that last. The status is tested before the deadline, so at least one query is made. A
// failed query ends the wait at once.
base::Result<scm::ServiceStatus> WaitForStatus(
    const base::Context& ctx, const scm::Service& service,
    const std::function<bool(const scm::ServiceStatus&)>& pred,
    std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (true) {
    base::Result<scm::ServiceStatus> st = service.QueryStatus(ctx);
    if (!st) return st;
    if (pred(*st)) return st;
    if (std::chrono::steady_clock::now() >= until) {
      return base::Fail(base::Error::New("service still " + DescribeStatus(*st)));
    }
    std::this_thread::sleep_for(10ms);
  }
}

base::Result<scm::ServiceStatus> StartService(const base::Context& ctx, const scm::Service& service,
                                              const Log& log) {
  if (base::Error err = service.Start(ctx)) {
    return base::Fail(base::Wrap(err, "starting QuiloVPN: %w"));
  }
  // A stopped service ends the wait too, as one that fails at its start would otherwise use up the
  // full 60 s. A result with a value therefore does not mean that the service runs: the caller has
  // to look at current_state.
  base::Result<scm::ServiceStatus> st = WaitForStatus(
      ctx, service,
      [](const scm::ServiceStatus& s) {
        return s.current_state == scm::kRunning || s.current_state == scm::kStopped;
      },
      60s);
  if (st) say(log, "service QuiloVPN started: " + DescribeStatus(*st));
  return st;
}

base::Result<scm::ServiceStatus> StopService(const base::Context& ctx, const scm::Service& service,
                                             const Log& log) {
  base::Result<scm::ServiceStatus> now = service.QueryStatus(ctx);
  if (!now) return now;
  // A service that is stopped already gets no Stop; the wait below then returns with its first
  // query.
  if (now->current_state != scm::kStopped) {
    base::Result<scm::ServiceStatus> sent = service.Control(ctx, scm::kControlStop);
    if (!sent) return base::Fail(base::Wrap(sent.error(), "stopping QuiloVPN: %w"));
    say(log, "Stop sent to QuiloVPN: " + DescribeStatus(*sent));
  }
  base::Result<scm::ServiceStatus> st = WaitForStatus(
      ctx, service, [](const scm::ServiceStatus& s) { return s.current_state == scm::kStopped; },
      60s);
  if (st) say(log, "service QuiloVPN " + DescribeStatus(*st));
  return st;
}

// Gives texts such as "running, pid 412" or "stopped, exit code 0". The exit codes are shown only
// for a stopped service, and the service's own code only where the general one refers to it.
std::string DescribeStatus(const scm::ServiceStatus& s) {
  std::string out = stateName(s.current_state);
  if (s.process_id != 0) out += ", pid " + std::to_string(s.process_id);
  if (s.current_state == scm::kStopped) {
    out += ", exit code " + std::to_string(s.win32_exit_code);
    if (s.win32_exit_code == scm::kErrorServiceSpecific) {
      out += " (service-specific " + std::to_string(s.service_exit_code) + ")";
    }
  }
  return out;
}

base::Result<std::string> ControlPipePath(std::string_view owner_sid) {
  return pipePath(localipc::Endpoint("", owner_sid));
}

base::Result<std::string> ManagementPipePath(std::string_view owner_sid) {
  return pipePath(management::Endpoint(owner_sid));
}

// ---- Commands ----------------------------------------------------------------------------------

base::Result<RunResult> RunAs(uint32_t uid, const std::vector<std::string>& argv,
                              const RunOptions& options) {
  // Runs one command and waits for its end, without a time limit. Only standard output is
  // captured; standard input and standard error stay those of this process.
  const bool capture = options.capture;
  // An elevated command keeps the user as its real uid and has 0 as effective and saved uid, which
  // is the state a setuid root program starts in.
  const uint32_t euid = options.elevated ? 0 : uid;
  if (argv.empty()) return base::Fail(base::Error::New("no command"));
  // Everything the child needs is prepared here: after fork it only makes system calls.
  uint32_t gid = uid;
  // These defaults serve an id without an entry in the user database: the gid equals the uid, the
  // name is the number, and the home is "/".
  std::string name = uid == 0 ? "root" : std::to_string(uid);
  std::string home = "/";
  std::vector<gid_t> groups;
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  // The call returns 0 for an unknown uid too, so found has to be tested as well. The strings in
  // pw point into buf, which must outlive their use.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    gid = pw.pw_gid;
    name = pw.pw_name;
    home = pw.pw_dir;
    // n goes in as the room and comes out as the number of groups. A user in 70 groups fails the
    // first call, which sets n to 70 for the second; one in 2 groups leaves 2, and the list is cut
    // to that.
    int n = 64;
    groups.resize(n);
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
      groups.resize(n);
      ::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n);
    }
    groups.resize(n);
  } else {
    groups.push_back(gid);
  }
  const std::string standard_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  // The environment is built from nothing, so no variable of the test process reaches the command
  // except TERM. The caller's entries are applied last and win over these.
  std::map<std::string, std::string> env = {
      {"PATH", standard_path},
      {"HOME", home},
      {"USER", name},
      {"LOGNAME", name}};
  if (const char* term = std::getenv("TERM")) env["TERM"] = term;
  for (const auto& [k, v] : options.env) {
    // A PATH of the caller's choosing goes in front of the standard one.
    env[k] = k == "PATH" ? v + ":" + standard_path : v;
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // The pointers lead into the strings of env_text and argv_copy, so neither may change once its
  // pointers are taken. For this reason the program's path is settled before the arguments are
  // collected.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  // The program is looked up on the command's own PATH, not on this process's.
  if (argv_copy[0].find('/') == std::string::npos) {
    std::istringstream dirs(env["PATH"]);
    std::string d;
    while (std::getline(dirs, d, ':')) {
      // An empty part of PATH means the working folder, as in a shell. If no candidate fits, the
      // bare name stays and execve looks for it in the working folder.
      const std::string candidate = (d.empty() ? "." : d) + "/" + argv_copy[0];
      if (::access(candidate.c_str(), X_OK) == 0) {
        argv_copy[0] = candidate;
        break;
      }
    }
  }
  for (std::string& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string dir = exists(home) ? home : "/";

  int out_pipe[2] = {-1, -1};
  // Both ends close on exec. The copy that dup2 puts on standard output does not carry the flag,
  // so it is the one end of the pipe the command keeps.
  if (capture && ::pipe2(out_pipe, O_CLOEXEC) != 0) return base::Fail(sysErr("pipe", ""));
  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(sysErr("fork", argv[0]));
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);  // this program ignores it; what it runs gets the default
    if (capture) ::dup2(out_pipe[1], STDOUT_FILENO);
    // The order is forced: groups first, then gid, then uid, because a process that has given up
    // root may no longer change its groups. Failed preparation exits with 126 and a failed exec
    // with 127, as shells do, so a command's own 126 or 127 looks the same.
    if (::setgroups(groups.size(), groups.data()) != 0 ||
        ::setresgid(gid, options.elevated ? 0 : gid, options.elevated ? 0 : gid) != 0 ||
        ::setresuid(uid, euid, euid) != 0) {
      ::_exit(126);
    }
    // The caller's working folder when this user may use it, else the user's home.
    if (::access(".", X_OK) != 0 && ::chdir(dir.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  RunResult result;
  // This process must close its own writing end, or read would never report the end. The output is
  // read before waitpid, because a command that fills the pipe would block while nobody empties
  // it. The end comes when the last holder closes, which may be a process the command left
  // running.
  if (capture) {
    ::close(out_pipe[1]);
    char chunk[4096];
    while (true) {
      const ssize_t n = ::read(out_pipe[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.output.append(chunk, static_cast<size_t>(n));
    }
    ::close(out_pipe[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(sysErr("waitpid", argv[0]));
  }
  // A command killed by a signal gives 128 plus its number: a segmentation fault (11) gives 139.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace quilo::sandbox
