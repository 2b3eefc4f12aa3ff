// Reading ~/.vornik/.env at start-up: N lines, each a variable of its own (80,000 short lines
// stay under the file's 1 MiB cap). The time per line should not grow with N.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "config/runtime_settings.hpp"

namespace fs = std::filesystem;

namespace {

void BM_dotenv(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "dotenv-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path file = fs::path(pattern) / ".env";
  {
    std::ofstream out(file);
    for (int64_t i = 0; i < state.range(0); ++i) out << "VORNIK_BENCH_" << i << "=x\n";
  }
  char** const before = environ;
  for (auto _ : state) {
    vornik::pilotdeck::load_dotenv(file);
    state.PauseTiming();
    environ = before;  // the next round adds them all again (what it added is left behind)
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
  state.counters["lines"] = static_cast<double>(state.range(0));
  fs::remove_all(pattern);
}

}  // namespace

BENCHMARK(BM_dotenv)->Arg(10'000)->Arg(40'000)->Arg(80'000)->Unit(benchmark::kMillisecond)->Complexity();
