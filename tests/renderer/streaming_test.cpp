// Streaming many answer chunks: a batch leaves in one write, byte for byte as printed
// one by one, and a warm renderer allocates nothing per chunk. Also the line the answer
// leaves open, which the program ends before its own closing text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "renderer/renderer.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

}  // namespace

// Every allocation of the test binary passes here; only those made while counting count.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // the pairs below match: malloc, free
#endif
void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vornik::renderer {
namespace {

using ::testing::HasSubstr;

struct Profile {
  const char* name;
  std::string_view profile;
  bool plain;
  bool terminal;
};

const std::vector<Profile> kSetups = {
    {"terminal", RENDER_PROFILE_TERMINAL, false, true},
    {"plain terminal profile", RENDER_PROFILE_TERMINAL, true, false},
    {"im", RENDER_PROFILE_IM, true, false},
};

StreamRenderer make(const std::shared_ptr<console::Console>& console, const Profile& setup) {
  StreamRendererOptions o;
  o.console = console;
  o.plain_output = setup.plain;
  o.render_profile = std::string(setup.profile);
  return StreamRenderer(std::move(o));
}

std::shared_ptr<console::Console> screen(const Profile& setup, std::vector<std::string>& writes) {
  console::ConsoleOptions opts;
  opts.force_terminal = setup.terminal;
  opts.no_color = !setup.terminal;
  return std::make_shared<console::Console>(opts, [&writes](std::string_view b) { writes.emplace_back(b); });
}

// Answer chunks of every kind the hot path meets: plain, with markup brackets, with text to
// clean, not UTF-8, line ends in and at the end, and (`odd_shapes`) content that is not a text.
std::vector<Json> chunks(bool odd_shapes) {
  std::vector<Json> out;
  for (int i = 0; i < 64; ++i) {
    std::string text = "chunk " + std::to_string(i) + " of the answer, with [brackets] and a \\ ";
    if (i % 7 == 3) text += "\x1b[31mred\x1b[0m \xc2\x9b";
    if (i % 11 == 5) text += "\xff bad";
    if (i % 5 == 0) text += "\nnext line ";
    if (i % 13 == 12) text += "ends\n";
    out.push_back({{"type", "agent_message"}, {"content", text}});
  }
  out.push_back({{"type", "agent_message"}, {"text", "from text"}});
  if (odd_shapes) out.push_back({{"type", "agent_message"}, {"content", {{"a", 1}}}});
  return out;
}

std::string joined(const std::vector<std::string>& writes) {
  std::string all;
  for (const auto& w : writes) all += w;
  return all;
}

TEST(StreamRendererStreaming, BatchedChunksLeaveInOneWriteByteForByte) {
  const auto frames = chunks(true);
  for (const auto& setup : kSetups) {
    std::vector<std::string> one_by_one, batched;
    {
      auto r = make(screen(setup, one_by_one), setup);
      for (const auto& m : frames) r.render_message(m);
      r.flush_deferred_output();
    }
    auto console = screen(setup, batched);
    auto r = make(console, setup);
    {
      console::OutputBatch batch(*console);
      for (const auto& m : frames) r.render_message(m);
      EXPECT_TRUE(batched.empty()) << setup.name;
    }
    EXPECT_EQ(batched.size(), 1u) << setup.name;
    r.flush_deferred_output();
    EXPECT_EQ(joined(batched), joined(one_by_one)) << setup.name;
    EXPECT_GT(one_by_one.size(), 10u) << setup.name;
  }
}

TEST(StreamRendererStreaming, AWarmRendererAllocatesNothingPerTextChunk) {
  const auto frames = chunks(false);
  for (const auto& setup : kSetups) {
    for (int variant = 0; variant < 3; ++variant) {
      const bool batch = variant == 1;
      console::ConsoleOptions opts;
      opts.force_terminal = setup.terminal;
      opts.no_color = !setup.terminal;
      std::size_t bytes = 0;
      auto console = std::make_shared<console::Console>(opts, [&bytes](std::string_view b) { bytes += b.size(); });
      auto r = make(console, setup);
      // The run's secrets are masked in every chunk, one of them cut between two chunks.
      if (variant == 2) r.set_secrets({"of the answer", "secret-token"});
      const Json cut = {{"type", "agent_message"}, {"content", "cut secret-to"}};
      auto stream = [&](int rounds) {
        for (int round = 0; round < rounds; ++round) {
          if (batch) console->begin_batch();
          if (variant == 2) r.render_message(cut);
          for (const auto& m : frames) r.render_message(m);
          if (batch) console->flush();
        }
      };
      stream(20);  // buffers grow to their working size
      allocations = 0;
      counting = true;
      stream(50);
      counting = false;
      EXPECT_EQ(allocations.load(), 0) << setup.name << " variant " << variant;
      EXPECT_GT(bytes, 0u);
    }
  }
}

TEST(StreamRendererStreaming, ALiveQuestionWritesTheBatchFirst) {
  std::vector<std::string> writes;
  const Profile setup = kSetups[0];
  auto console = screen(setup, writes);
  auto r = make(console, setup);
  console->begin_batch();
  r.render_message({{"type", "agent_message"}, {"content", "Which one?"}});
  EXPECT_TRUE(writes.empty());
  ASSERT_TRUE(r.render_message(Json::parse(R"({"type":"ask_message","questions":[{"question":"Q"}]})")));
  EXPECT_EQ(joined(writes), "Which one?\n");
  EXPECT_FALSE(console->batching());
}

TEST(StreamRendererStreaming, AnOpenAnswerLineIsEndedOnceBeforeOtherOutput) {
  for (const auto& setup : kSetups) {
    std::vector<std::string> writes;
    auto console = screen(setup, writes);
    auto r = make(console, setup);
    EXPECT_FALSE(r.answer_line_open()) << setup.name;
    if (setup.terminal) r.render_message(Json::parse(R"({"type":"step_started","title":"Working"})"));
    r.render_message({{"type", "agent_message"}, {"content", "first line\nans"}});
    EXPECT_TRUE(r.answer_line_open()) << setup.name;
    r.ensure_line_start();
    EXPECT_FALSE(r.answer_line_open()) << setup.name;
    r.ensure_line_start();  // already at a line start: nothing more
    console->print("[dim]No explicit complete received; returning latest output.[/dim]");
    r.flush_deferred_output();
    std::string out = joined(writes);
    const std::string status_clear = "\r\x1b[2K";
    if (setup.terminal) {
      ASSERT_TRUE(out.starts_with(status_clear)) << out;
      out = out.substr(out.find("first line"));
      EXPECT_EQ(out, "first line\nans\n\x1b[2mNo explicit complete received; returning latest output.\x1b[0m\n");
    } else {
      EXPECT_EQ(out, "first line\nans\nNo explicit complete received; returning latest output.\n") << setup.name;
    }
  }
}

}  // namespace
}  // namespace vornik::renderer
