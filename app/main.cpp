// picupload: the window, in Qt.
#include <QApplication>
#include <exception>
#include <filesystem>

#include "common/executable_path.h"
#include "common/standard_streams.h"
#include "picupload_version.h"
#include "qt/dialogs.h"
#include "qt/main_window.h"

int main(int argc, char** argv) {
  picupload::KeepStandardStreamsOpen();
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
