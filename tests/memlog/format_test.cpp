// The store file's exact text: the layout other tools and older files rely on.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memlog/memlog.hpp"

namespace {

using vornik::memlog::format_entries;
using vornik::memlog::Json;

struct LayoutCase {
  const char* name;
  std::vector<Json> entries;
  std::string expected;
};

TEST(StoreLayout, MatchesIndentedJsonByteForByte) {
  const std::vector<LayoutCase> cases = {
      {"empty store", {}, "[]"},
      {"one flat record",
       {Json::parse(R"({"thread_id":"t1","created_at":"2024-01-02T03:04:05+00:00","branch":"-"})")},
       "[\n  {\n    \"thread_id\": \"t1\",\n    \"created_at\": \"2024-01-02T03:04:05+00:00\",\n"
       "    \"branch\": \"-\"\n  }\n]"},
      {"nesting, empty containers and member order kept",
       {Json::parse(R"({"z":1,"a":{"b":[1,{}],"c":[]},"e":{}})"), Json::parse(R"({"k":null})")},
       "[\n  {\n    \"z\": 1,\n    \"a\": {\n      \"b\": [\n        1,\n        {}\n      ],\n"
       "      \"c\": []\n    },\n    \"e\": {}\n  },\n  {\n    \"k\": null\n  }\n]"},
      {"non-ASCII written raw, control characters escaped",
       {Json::parse(R"({"conversation":"Grüße 日本 \"q\" \\ \n\t\u0001\u007f"})")},
       "[\n  {\n    \"conversation\": \"Grüße 日本 \\\"q\\\" \\\\ \\n\\t\\u0001\x7f\"\n  }\n]"},
      {"scalars of every kind", {Json::parse(R"({"t":true,"f":false,"i":-3,"d":1.5})")},
       "[\n  {\n    \"t\": true,\n    \"f\": false,\n    \"i\": -3,\n    \"d\": 1.5\n  }\n]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_entries(c.entries), c.expected) << c.name;
  }
}

}  // namespace
