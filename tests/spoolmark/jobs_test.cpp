// From generated-file reports to artifact jobs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spoolmark/spoolmark.hpp"

namespace {

using vornik::spoolmark::ArtifactJob;
using vornik::spoolmark::file_monitor_to_artifact_jobs;
using vornik::spoolmark::Json;
using vornik::spoolmark::SpoolmarkError;

// Flattens a job list into one string, with data passed through a JSON dump so newlines and quotes
// show escaped; a mismatch then prints both lists whole.
std::string show(const std::vector<ArtifactJob>& jobs) {
  std::string out;
  for (const auto& j : jobs) out += "[" + j.label + "|" + Json(j.data).dump() + "]";
  return out;
}

// One call's inputs and the jobs it must return, in order.
struct JobCase {
  const char* name;
  std::string file_type;
  std::string file_path;
  Json content;
  std::vector<ArtifactJob> expected;
};

TEST(ArtifactJobs, FollowTheRuleOfTheFileType) {
  // Per the cases: the type matches in any case but is not trimmed, so " json" falls to the
  // plain-text rule; an empty label becomes output.json, output.csv or folder/ by rule;
  // json_folder joins the cleaned path and each member name, one job per member in member order,
  // and gives nothing for arrays, texts and empty objects. For csv rows, cells with a comma,
  // quote, CR or LF are quoted with inner quotes doubled, booleans print as True and False, nested
  // values as compact JSON, and each row ends with CRLF.
  const std::vector<JobCase> cases = {
      {"json indented, order kept, raw UTF-8", "JSON", "  out/a.json ",
       Json::parse(R"({"b":1,"a":[],"c":{"d":"ü"}})"),
       {{"out/a.json", "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {\n    \"d\": \"ü\"\n  }\n}"}}},
      {"json text is a JSON string", "json", "", Json("te\"xt"), {{"output.json", "\"te\\\"xt\""}}},
      {"json null", "json", "x", Json(), {{"x", "null"}}},
      {"typed with a blank is another rule", " json", "p", Json("hi"), {{"p", "hi"}}},
      {"empty type is file", "", "", Json("hi"), {{"output.json", "hi"}}},
      {"empty text gives nothing", "file", "p", Json(""), {}},
      {"other rule writes JSON of non-text", "markdown", "p", Json::parse("[1,2]"), {{"p", "[\n  1,\n  2\n]"}}},
      {"json_folder one job per member", "json_folder", "dir//", Json::parse(R"({"a":1,"b":null,"c":"s"})"),
       {{"dir/a", "1"}, {"dir/b", "null"}, {"dir/c", "\"s\""}}},
      {"json_folder without a path", "json_folder", "/", Json::parse(R"({"a":{}})"), {{"folder/a", "{}"}}},
      {"json_folder of an array", "json_folder", "d", Json::parse("[1]"), {}},
      {"json_folder of a text", "json_folder", "d", Json("x"), {}},
      {"json_folder of an empty object", "json_folder", "d", Json::object(), {}},
      {"csv text unchanged", "CSV", "", Json("a,b\r\n1,2"), {{"output.csv", "a,b\r\n1,2"}}},
      {"csv empty text", "csv", "t.csv", Json(""), {}},
      {"csv empty array", "csv", "t.csv", Json::array(), {{"t.csv", "[]"}}},
      {"csv array of texts", "csv", "t.csv", Json::parse(R"(["a","b"])"), {{"t.csv", "[\n  \"a\",\n  \"b\"\n]"}}},
      {"csv object", "csv", "t.csv", Json::parse(R"({"a":1})"), {{"t.csv", "{\n  \"a\": 1\n}"}}},
      {"csv rows with missing cells and quoting", "csv", "t.csv",
       Json::parse(R"([{"a":1,"b":"x,y","c":"say \"hi\""},{"a":true,"c":"l1\nl2"},{"b":null,"a":2.5,"c":"r\r"},
                       {"a":false,"b":[1,"q"],"c":{"k":1}}])"),
       {{"t.csv",
         "a,b,c\r\n1,\"x,y\",\"say \"\"hi\"\"\"\r\nTrue,,\"l1\nl2\"\r\n2.5,,\"r\r\"\r\n"
         "False,\"[1,\"\"q\"\"]\",\"{\"\"k\"\":1}\"\r\n"}}},
      {"excel never written", "excel", "a.xlsx", Json("data"), {}},
      {"binary never written", "Binary", "a.bin", Json::parse(R"({"a":1})"), {}},
      {"line breaks in a label become blanks", "json", "a\nb\r\nc", Json(1), {{"a b  c", "1"}}},
      {"every control character becomes a blank", "json",
       "a\x1b[31mb\tc\u2028d\u0085e\x7f" "f\u2029", Json(1), {{"a [31mb c d e f", "1"}}},
      {"a label of control characters takes the default", "json", "\x01\x02", Json(1), {{"output.json", "1"}}},
      {"member names are cleaned too", "json_folder", "d", Json::parse(R"({"x\ny":1})"), {{"d/x y", "1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(file_monitor_to_artifact_jobs(c.file_type, c.file_path, c.content)), show(c.expected))
        << c.name;
  }
}

// The header is the first row's keys. A later row may lack a key, which leaves its cell empty, but
// may not add one, and every row must be an object; any such row throws SpoolmarkError and gives
// no job.
TEST(ArtifactJobs, CsvRowsThatDoNotFitTheHeaderFailTheCall) {
  const std::vector<std::string> bad = {
      R"([{"a":1},{"a":2,"c":3}])",
      R"([{"a":1},5])",
      R"([{"a":1},["a"]])",
  };
  for (const auto& rows : bad) {
    EXPECT_THROW(file_monitor_to_artifact_jobs("csv", "t.csv", Json::parse(rows)), SpoolmarkError) << rows;
  }
}

// Only the json rule checks that a text is UTF-8; a stray byte in the path turns into a blank in
// the label, as control characters do.
TEST(ArtifactJobs, TextThatIsNotUtf8) {
  const Json bad = Json(std::string("a\xff"));
  EXPECT_THROW(file_monitor_to_artifact_jobs("json", "p", bad), SpoolmarkError);
  // Other rules write a text's bytes as they are.
  EXPECT_EQ(file_monitor_to_artifact_jobs("file", "p", bad).at(0).data, "a\xff");
  // A stray byte in a path cannot reach the terminal.
  EXPECT_EQ(file_monitor_to_artifact_jobs("file", "a\x9b" "b", Json("x")).at(0).label, "a b");
}

}  // namespace
