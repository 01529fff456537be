// The window's share of a run: filling the grid, and everything from a chosen full-memory file
// to the worker started; then the window's resident memory after full-memory runs.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>

#include "image/hex_reader.h"
#include "qt/main_window.h"
#include "sim/simulator.h"
#include "tests/qt/picking_dialogs.h"
#include "tests/support/full_image.h"
#include "tests/support/temp_dir.h"
#include "window/code_grid.h"

namespace {

using namespace picupload;

void FillGrid(benchmark::State& state) {
  const auto table = image::ParseHexText(support::FullMemoryHex(8), "f", true);
  window::CodeGrid grid;
  for (auto _ : state) grid.Fill(table);
}
BENCHMARK(FillGrid)->Unit(benchmark::kMicrosecond);

void ChosenFileToWorkerStarted(benchmark::State& state) {
  support::TempDir dir;
  picboot::Simulator sim;
  dir.Write("picupload.ini", "[Devices]\nCOM1=" + sim.SlavePath() + "\n");
  const auto file = dir.Write("full.hex", support::FullMemoryHex(8));
  support::PickingDialogs dialogs(QString::fromStdString(file.string()));
  ui::MainWindow window(dialogs, dir / "picupload");
  window.show();
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    window.GoClicked();  // returns once the worker is started
    state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
    state.PauseTiming();
    window.WaitForIdle(30000);
    state.ResumeTiming();
  }
  state.counters["resident_kB"] = static_cast<double>(support::ResidentKb());
}
BENCHMARK(ChosenFileToWorkerStarted)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
