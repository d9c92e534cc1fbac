#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "base/encoding.h"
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
  const std::string path = base::JoinPath(folder, "quilo-startup-" + base::HexEncode(*suffix));
  auto file = base::CreateExclusive(path, 0600);
  if (!file) return file.error();
  base::Error closed;
  if (::close(file->release()) != 0) closed = base::OsErr("close", path, errno);
  (void)::unlink(path.c_str());
  return closed;
}

void ShowErrorMessage(std::string_view title, std::string_view text) {
  const std::string t(title), m(text);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << t << "\n" << m << std::endl;
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", m.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), t.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace quilo::shellenv
