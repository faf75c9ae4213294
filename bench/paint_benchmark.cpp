// SPDX-License-Identifier: MIT
// How fast the program paints its buffers, against memset over the same bytes.
//
// Each case gets a shared mapping of a memfd, the same kind of memory a
// framebuffer driver hands out, holding its buffers. The program's own
// paint_buffers() fills it through the display state, with the depth, the
// colour layout and the row length set as a driver would report them; memset
// then stores into the same mapping the bytes from the first painted byte to
// the last, the padding between rows included. Repetitions of all benchmarks
// run interleaved in random order, so that the noise of a shared machine falls
// on both alike, and the best repetition of each counts. The table at the end
// gives both throughputs over that span and the fill's as a fraction of
// memset's.

#include "device_fixture.h"

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Screen {
  uint32_t xres, yres;
  int32_t buffers;
  uint32_t bits_per_pixel = 32;
  uint32_t line_length = 0; // bytes a row; 0: the row's pixels, no padding
  uint8_t *memory = nullptr;
  size_t span = 0; // from the first painted byte to the last

  uint32_t row_bytes() const { return bits_per_pixel / 8 * xres; }
  uint32_t line() const { return line_length ? line_length : row_bytes(); }
  std::string name() const {
    std::string name = std::to_string(xres) + "x" + std::to_string(yres) + "x" +
                       std::to_string(buffers) + "/" +
                       std::to_string(bits_per_pixel) + "bpp";
    if (line_length)
      name += "/line" + std::to_string(line_length);
    return name;
  }
};

// 32 bits at three sizes: one held in the cache, one about as large as it,
// one much larger. At full HD also the other depths, and 32-bit rows padded
// by 64 bytes, so that each row is a run of its own.
Screen screens[] = {{640, 480, 3},       {1920, 1080, 3},
                    {3840, 2160, 2},     {1920, 1080, 3, 16},
                    {1920, 1080, 3, 24}, {1920, 1080, 3, 32, 1920 * 4 + 64}};

// A shared mapping of a memfd, every page already faulted in, as the pages of
// a framebuffer are.
void map_screen(Screen &screen) {
  const size_t rows = size_t{screen.yres} * size_t(screen.buffers);
  const size_t bytes = size_t{screen.line()} * rows;
  screen.span = bytes - (screen.line() - screen.row_bytes());
  const int fd = memfd_create("paint_benchmark", 0);
  if (fd < 0 || ftruncate(fd, off_t(bytes)) != 0) {
    perror("memfd");
    exit(1);
  }
  void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_POPULATE, fd, 0);
  if (memory == MAP_FAILED) {
    perror("mmap");
    exit(1);
  }
  close(fd);
  screen.memory = static_cast<uint8_t *>(memory);
  memset(screen.memory, 0, bytes);
}

void paint(benchmark::State &state, const Screen *screen) {
  // The display state as the set-up leaves it for the device, in the usual
  // colour layout for its depth.
  set_records({screen->xres, screen->yres, screen->xres,
               screen->yres * uint32_t(screen->buffers), screen->line(),
               screen->bits_per_pixel});
  frame_buffer = reinterpret_cast<uint32_t *>(screen->memory);
  num_buffers = screen->buffers;
  num_pixels_per_buffer = int32_t(screen->xres * screen->yres);
  for (auto _ : state) {
    paint_buffers();
    benchmark::ClobberMemory();
  }
}

void set_bytes(benchmark::State &state, const Screen *screen) {
  for (auto _ : state) {
    memset(screen->memory, 0x7f, screen->span);
    benchmark::ClobberMemory();
  }
}

// Whether a run ended early (an error, or skipped with a message): Google
// Benchmark 1.8 and later say so in Run::skipped, earlier releases in
// Run::error_occurred.
template <typename Run> bool ended_early(const Run &run) {
  if constexpr (requires { run.skipped; })
    return run.skipped != decltype(run.skipped){};
  else
    return run.error_occurred;
}

// Keeps the best (shortest) time per iteration of every benchmark, and shows
// only the summary rows on the console.
class BestOfReporter : public benchmark::ConsoleReporter {
public:
  using ConsoleReporter::ConsoleReporter;
  std::map<std::string, double> best_seconds;

  // Debian builds its libbenchmark without NDEBUG, so the library warns
  // that it was built as DEBUG and that timings may be affected. What is
  // timed here is the program's fill and the C library's memset, both
  // optimised; the library's own bookkeeping between iterations is a few
  // nanoseconds against iterations of 50 microseconds and more. The line is
  // left out of the context printed before the runs.
  bool ReportContext(const Context &context) override {
    std::ostream &errors = GetErrorStream();
    std::ostringstream text;
    SetErrorStream(&text);
    const bool ok = ConsoleReporter::ReportContext(context);
    SetErrorStream(&errors);
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);)
      if (line.find("Library was built as DEBUG") == std::string::npos)
        errors << line << '\n';
    return ok;
  }

  void ReportRuns(const std::vector<Run> &runs) override {
    std::vector<Run> summary;
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "best")
          summary.push_back(run);
        continue;
      }
      if (ended_early(run) || run.iterations == 0)
        continue;
      const double seconds = run.real_accumulated_time / double(run.iterations);
      const std::string name = run.run_name.function_name;
      auto found = best_seconds.find(name);
      if (found == best_seconds.end() || seconds < found->second)
        best_seconds[name] = seconds;
    }
    ConsoleReporter::ReportRuns(summary);
  }
};

double shortest(const std::vector<double> &values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

} // namespace

// Linked with --wrap=main: the start-up code calls this instead of the
// program's main.
extern "C" int __wrap_main(int argc, char **argv) {
  // Defaults that the command line may override.
  std::vector<char *> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=25";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {repetitions, interleaving});
  int arg_count = int(args.size());
  benchmark::Initialize(&arg_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(arg_count, args.data()))
    return 1;

  for (Screen &screen : screens) {
    map_screen(screen);
    for (auto [what, function] : {std::pair{"paint_buffers", &paint},
                                  std::pair{"memset", &set_bytes}}) {
      benchmark::RegisterBenchmark(
          (std::string(what) + "/" + screen.name()).c_str(), function, &screen)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          // 50 ms a repetition; set here, as --benchmark_min_time takes
          // "0.05" before Google Benchmark 1.8 and "0.05s" from 1.8 on.
          ->MinTime(0.05)
          ->ComputeStatistics("best", shortest);
    }
  }

  BestOfReporter reporter(isatty(STDOUT_FILENO)
                              ? benchmark::ConsoleReporter::OO_Defaults
                              : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-28s %12s %12s %8s\n", "screen", "fill GB/s", "memset GB/s",
              "ratio");
  for (const Screen &screen : screens) {
    const auto fill =
        reporter.best_seconds.find("paint_buffers/" + screen.name());
    const auto set = reporter.best_seconds.find("memset/" + screen.name());
    if (fill == reporter.best_seconds.end() ||
        set == reporter.best_seconds.end())
      continue;
    const double fill_rate = double(screen.span) / fill->second / 1e9;
    const double set_rate = double(screen.span) / set->second / 1e9;
    std::printf("%-28s %12.2f %12.2f %8.3f\n", screen.name().c_str(), fill_rate,
                set_rate, fill_rate / set_rate);
  }
  return 0;
}
