// Saved-sessions operations on a store file holding the full 200 records: every call reads
// the whole file, and every change rewrites it (with fsync) under the lock.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <memlog/memlog.hpp>

namespace fs = std::filesystem;
using vornik::memlog::SessionQuery;
using vornik::memlog::SessionUpsert;
using vornik::memlog::VornikMemlog;

namespace {

class FullStore {
 public:
  FullStore() {
    std::string pattern = (fs::temp_directory_path() / "memlog-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    store_ = std::make_unique<VornikMemlog>((dir_ / "sessions.json").string());
    for (std::size_t i = 0; i < vornik::memlog::MAX_SESSIONS; ++i) store_->upsert_session(record(i));
  }
  ~FullStore() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static SessionUpsert record(std::size_t i) {
    SessionUpsert s;
    s.thread_id = "thread-" + std::to_string(i);
    s.endpoint = i % 2 ? "wss://agent.example/ws" : "wss://other.example/ws";
    s.user_id = "user-" + std::to_string(i % 4);
    s.language = "en";
    s.cwd = "/home/someone/projects/p" + std::to_string(i);
    s.branch = "main";
    s.conversation = "A conversation title of ordinary length, number " + std::to_string(i);
    return s;
  }

  VornikMemlog& store() { return *store_; }

 private:
  fs::path dir_;
  std::unique_ptr<VornikMemlog> store_;
};

// A thread already in the file moves to the front (the common case: a resumed thread).
void BM_UpsertExisting(benchmark::State& state) {
  FullStore full;
  std::size_t i = 0;
  for (auto _ : state) full.store().upsert_session(FullStore::record(i++ % 200));
}
BENCHMARK(BM_UpsertExisting)->Unit(benchmark::kMicrosecond);

// The same by a store object that has not seen the file yet: the first change of a run
// whose file was not read ahead parses and formats all of it.
void BM_UpsertExistingFirstSight(benchmark::State& state) {
  FullStore full;
  std::size_t i = 0;
  for (auto _ : state) {
    VornikMemlog store(full.store().path().string());
    store.upsert_session(FullStore::record(i++ % 200));
  }
}
BENCHMARK(BM_UpsertExistingFirstSight)->Unit(benchmark::kMicrosecond);

// A new thread pushes the oldest record out.
void BM_UpsertNew(benchmark::State& state) {
  FullStore full;
  std::size_t i = 1000;
  for (auto _ : state) full.store().upsert_session(FullStore::record(i++));
}
BENCHMARK(BM_UpsertNew)->Unit(benchmark::kMicrosecond);

// What /resume reads: filtered by endpoint and user, the newest 20.
void BM_ListSessions(benchmark::State& state) {
  FullStore full;
  SessionQuery query;
  query.endpoint = "wss://agent.example/ws";
  query.user_id = "user-1";
  for (auto _ : state) benchmark::DoNotOptimize(full.store().list_sessions(query));
}
BENCHMARK(BM_ListSessions)->Unit(benchmark::kMicrosecond);

void BM_ListSessionsUnfiltered(benchmark::State& state) {
  FullStore full;
  SessionQuery query;
  query.limit = 200;
  for (auto _ : state) benchmark::DoNotOptimize(full.store().list_sessions(query));
}
BENCHMARK(BM_ListSessionsUnfiltered)->Unit(benchmark::kMicrosecond);

}  // namespace
