// Shows the window with a fixture loaded and uploaded into the simulator, and saves what it
// looks like: picupload-shot OUTPUT.png [FILE.hex]. Used by scripts/screenshot.
#include <QApplication>
#include <QPixmap>
#include <QTimer>

#include "qt/main_window.h"
#include "sim/simulator.h"
#include "tests/qt/picking_dialogs.h"
#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  const QString output = QString::fromLocal8Bit(argv[1]);
  const QString file = argc > 2 ? QString::fromLocal8Bit(argv[2])
                                : QStringLiteral(PICUPLOAD_FIXTURES "/blink.inhx32.hex");
  picboot::Simulator sim;
  picupload::support::TempDir dir;
  dir.Write("picupload.ini", "[COM]\nPort=4\n[Devices]\nCOM4=" + sim.SlavePath() + "\n");
  picupload::support::PickingDialogs dialogs(file);
  picupload::ui::MainWindow window(dialogs, dir / "picupload");
  window.show();
  window.GoClicked();
  window.WaitForIdle(10000);
  QTimer::singleShot(300, &app, [&] {
    window.grab().save(output);
    app.quit();
  });
  QApplication::exec();
  std::printf("%s\n", dialogs.last.toUtf8().constData());
  return 0;
}
