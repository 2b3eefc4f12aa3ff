// Saved sessions: reading a damaged or hostile sessions file, and the lenient time reader
// that orders it.
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>

#include <common/json_depth.hpp>
#include <memlog/memlog.hpp>

#include "fuzz_support.hpp"

using namespace vornik;
using memlog::Json;

namespace {

// Year 1 to year 9999, with a day of slack for the widest UTC offset.
constexpr double kEarliest = -62135596800.0 - 2 * 86400;
constexpr double kLatest = 253402300800.0 + 2 * 86400;

std::string thread_of(const Json& record) {
  const auto it = record.find("thread_id");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The store warns about damaged files on standard error; keep the fuzzer's output readable.
  static std::ostringstream discard;
  std::cerr.rdbuf(discard.rdbuf());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  // The time reader never throws and gives a time inside the calendar it accepts.
  const double text_time = memlog::parse_timestamp(Json(std::string(input)));
  FUZZ_CHECK(std::isfinite(text_time));
  FUZZ_CHECK(text_time == 0.0 || (text_time >= kEarliest && text_time <= kLatest));
  const Json parsed = Json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) (void)memlog::parse_timestamp(parsed);

  const auto dir = fuzz::scratch_dir();
  const auto path = dir / "sessions.json";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  memlog::VornikMemlog store(path.string());

  // Reading never throws for the file's content and honours the limit; a file nested past
  // the limit holds no records.
  const auto all = store.load_entries();
  if (!json_depth::within(input)) FUZZ_CHECK(all.empty());
  for (long long limit : {-5LL, 1LL, 3LL, 1000LL}) {
    const auto listed = store.list_sessions({.limit = limit});
    FUZZ_CHECK(listed.size() <= static_cast<std::size_t>(std::max(1LL, limit)));
    FUZZ_CHECK(listed.size() == std::min(all.size(), static_cast<std::size_t>(std::max(1LL, limit))));
  }
  (void)store.list_sessions({.endpoint = "wss://agent.test/ws", .user_id = "u-1", .limit = 20});

  // A change keeps the file a store that holds the new record, whatever was there.
  try {
    store.upsert_session({.thread_id = "  fuzz-thread ", .endpoint = "wss://agent.test/ws", .user_id = "u-1",
                          .conversation = "fuzzed"});
  } catch (const memlog::StoreError&) {
    // Only a record holding text that is not UTF-8 stops the rewrite.
    return 0;
  }
  const auto after = store.load_entries();
  FUZZ_CHECK(!after.empty() && after.size() <= memlog::MAX_SESSIONS);
  bool found = false;
  for (const auto& record : after) found = found || thread_of(record) == "fuzz-thread";
  FUZZ_CHECK(found);
  store.update_conversation("fuzz-thread", "renamed");
  return 0;
}
