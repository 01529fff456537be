// picupload: the window.
#include <QApplication>

#include "link/executable_path.h"
#include "main/dialogs.h"
#include "main/main.h"
#include "picupload_version.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(picupload::ui::kApplicationTitle));
  QApplication::setApplicationVersion(QStringLiteral(PICUPLOAD_VERSION));
  picupload::ui::QtDialogs dialogs;
  picupload::ui::TMainForm MainForm(
      dialogs, std::filesystem::path(QApplication::applicationFilePath().toStdU16String()));
  MainForm.show();
  return QApplication::exec();
}
