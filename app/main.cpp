// picupload: the window, in Qt.
#include <QApplication>

#include "picupload_version.h"
#include "qt/dialogs.h"
#include "qt/main_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(picupload::ui::kApplicationTitle));
  QApplication::setApplicationVersion(QStringLiteral(PICUPLOAD_VERSION));
  picupload::ui::QtDialogs dialogs;
  picupload::ui::MainWindow window(
      dialogs, std::filesystem::path(QApplication::applicationFilePath().toStdU16String()));
  window.show();
  return QApplication::exec();
}
