// The host's pure work for a full-memory image: reading it, building and logging its frames,
// and its checksum.
#include <benchmark/benchmark.h>

#include "image/hex_reader.h"
#include "link/upload_frames.h"
#include "tests/support/full_image.h"

namespace {

using namespace picupload;

// The argument goes to FullMemoryHex, as words per HEX record in the upload benchmark: 8 and 127.
void ReadFullMemory(benchmark::State& state) {
  const std::string text = support::FullMemoryHex(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(image::ParseHexText(text, "full.hex", true));
  // Bytes are the HEX text's length per iteration, so the result reads as a parsing rate.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(ReadFullMemory)->Arg(8)->Arg(127)->Unit(benchmark::kMicrosecond);

void BuildAndLogEveryFrame(benchmark::State& state) {
  const auto table =
      image::ParseHexText(support::FullMemoryHex(static_cast<int>(state.range(0))), "f", true);
  link::WorkBuffer buffer{};
  for (auto _ : state) {
    // The log lines' lengths are summed and kept, so building and logging each frame is measured
    // and not optimized away.
    std::size_t bytes = 0;
    link::ForEachCodeFrame(table, true, buffer,
                           [&](const link::CodeFrame&, std::span<const std::uint8_t> frame) {
                             bytes += link::LogLine(frame).size();
                           });
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BuildAndLogEveryFrame)->Arg(8)->Arg(127)->Unit(benchmark::kMicrosecond);

void Checksum(benchmark::State& state) {
  // Only 8 words per record is measured here, unlike the two benchmarks above.
  const auto table = image::ParseHexText(support::FullMemoryHex(8), "f", true);
  for (auto _ : state) benchmark::DoNotOptimize(image::CodeChecksum(table));
}
BENCHMARK(Checksum)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
