// picupload: the window, in Qt.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "common/executable_path.h"
#include "common/standard_streams.h"
#include "picupload_version.h"
#include "qt/dialogs.h"
#include "qt/main_window.h"

namespace {
// Qt alone would end with "could not connect to display" and a hint to reinstall; a user on a
// text console needs to hear what to use instead.
bool GraphicalSessionReachable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}
}  // namespace

int main(int argc, char** argv) {
  picupload::KeepStandardStreamsOpen();
  if (!GraphicalSessionReachable()) {
    std::fputs(
        "picupload: the window needs a graphical session (no DISPLAY or WAYLAND_DISPLAY is set); "
        "in a terminal, upload with picupload-cli (picupload-cli --help)\n",
        stderr);
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(picupload::ui::kApplicationTitle));
  QApplication::setApplicationVersion(QStringLiteral(PICUPLOAD_VERSION));
  picupload::ui::QtDialogs dialogs;
  // The settings and the log live beside the program: without its folder the window would
  // silently use the working folder's instead, so it says why it cannot start.
  std::filesystem::path program;
  try {
    program = picupload::ExecutablePath();
  } catch (const std::exception& e) {
    dialogs.ShowError(nullptr, QString::fromUtf8(e.what()));
    return 1;
  }
  picupload::ui::MainWindow window(dialogs, program);
  window.show();
  return QApplication::exec();
}
