/*
 * Implements the session services with the environment, GTK and posix_spawn. The functions share
 * no state, and errors are returned, except in ShowErrorMessage, which falls back to standard
 * error. OpenURL goes through OpenURLWith, which checks the address before anything is started and
 * leaves a detached thread to collect the handler.
 */
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/random.h"
#include "platform/shellenv/shellenv.h"

namespace quilo::shellenv {

std::string TempFolder() {
  for (const char* name : {"TMP", "TEMP"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "/tmp";
}

base::Error ProbeTempFolder(std::string_view folder) {
  auto made = base::MakeFolders(folder, 0700);
  if (!made) return made.error();
  auto suffix = base::RandomBytes(8);
  if (!suffix) return suffix.error();
  // The random suffix keeps two probes running at once from meeting on one name, which the
  // exclusive creation would report as a failure.
  const std::string path = base::JoinPath(folder, "quilo-startup-" + base::HexEncode(*suffix));
  auto file = base::CreateExclusive(path, 0600);
  if (!file) return file.error();
  base::Error closed;
  // release gives up ownership first, so the descriptor is not closed a second time. A close error
  // is kept, as some file systems report a failed write only then, and the file is still removed.
  if (::close(file->release()) != 0) closed = base::OsErr("close", path, errno);
  (void)::unlink(path.c_str());
  return closed;
}

void ShowErrorMessage(std::string_view title, std::string_view text) {
  const std::string t(title), m(text);
  // gtk_init_check returns false without a display, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << t << "\n" << m << std::endl;
    return;
  }
  // The text goes in through "%s", so a percent sign in a message is shown as it is and not read
  // as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", m.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), t.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  // No main loop runs after this, so the pending events are handled here to let the box really
  // leave the screen.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

base::Error OpenURL(std::string_view url) { return OpenURLWith(kURLOpener, url); }

base::Error OpenURLWith(std::string_view program, std::string_view url) {
  if (base::Error err = CheckURL(url)) return err;
  const std::string prog(program), address(url);
  char* argv[] = {const_cast<char*>(prog.c_str()), const_cast<char*>(address.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return base::OsErr("posix_spawn_file_actions_init", prog, rc);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The handler starts with the default signal mask, whatever this thread blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without this flag the mask set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // posix_spawn takes prog as a path and does not search PATH. It returns the error number itself,
  // so rc is reported and not errno.
  const int rc = posix_spawn(&pid, prog.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::OsErr("posix_spawn", prog, rc);
  // A handler may stay until the browser it started ends; it is reaped whenever it does.
  std::thread([pid] {
    int status = 0;
    // Waiting again after an interrupted call matters: giving up on EINTR would leave the ended
    // handler as a zombie. pid is captured by value because the function returns long before this
    // may finish.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace quilo::shellenv
