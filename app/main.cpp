// picupload: the window.
#include <QApplication>

#include "link/executable_path.h"
#include "main/dialogs.h"
#include "main/main.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(picupload::ui::kApplicationTitle));
  picupload::ui::QtDialogs dialogs;
  picupload::ui::TMainForm MainForm(
      dialogs, std::filesystem::path(QApplication::applicationFilePath().toStdU16String()));
  MainForm.show();
  return QApplication::exec();
}
