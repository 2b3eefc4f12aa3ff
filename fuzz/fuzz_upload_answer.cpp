// The file service's answer to an upload: the uploaded file's path, or an error of the upload
// client that says what was wrong, quotes a bounded piece of the answer and never the token.
#include <cargate/cargate.hpp>
#include <cargate/multipart.hpp>
#include <common/json_depth.hpp>
#include <common/json_truth.hpp>
#include <common/utf8.hpp>

#include "fuzz_support.hpp"

using namespace vornik;
using Json = nlohmann::ordered_json;

namespace {

constexpr long kStatuses[] = {200, 201, 202, 299, 200, 200, 200, 200, 400, 401, 413, 500, 503, 302, 199, 300};
constexpr std::size_t kReadCap = 1 << 20;

// The forms an error text takes; what follows each is quoted from the answer.
constexpr std::string_view kQuotingForms[] = {
    "Upload returned non-JSON response (nested deeper than 100 levels): ",
    "Upload returned non-JSON response: ",
    "Upload response missing relative_path: ",
};

// Tokens are header-safe texts; keeping only such bytes makes "never quoted" a plain substring test.
std::string token_from(std::string_view head) {
  std::string token;
  for (char c : head)
    if (std::isalnum(static_cast<unsigned char>(c)) || std::string_view("._~+/=-").find(c) != std::string_view::npos)
      token += c;
  return token;
}

// The part of an error text quoted from the answer: bounded, UTF-8, without the token.
void check_quote(std::string_view quote, std::string_view token) {
  FUZZ_CHECK(quote.size() <= cargate::MAX_QUOTED_BODY_BYTES);
  FUZZ_CHECK(utf8::is_valid(quote));
  if (!token.empty()) FUZZ_CHECK(quote.find(token) == std::string_view::npos);
}

// A short text without the token is quoted whole. A token may also be there percent-encoded
// or JSON-escaped (and is masked then): texts with such escapes are left out of this check.
bool quoted_whole(std::string_view text, std::string_view token) {
  return text.size() <= cargate::MAX_QUOTED_BODY_BYTES &&
         (token.empty() || (text.find(token) == std::string_view::npos && text.find_first_of("%\\") == std::string_view::npos));
}

// An error text is read back through what(), which ends at a NUL byte.
std::string_view up_to_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: the HTTP status; second: odd when the client cut the body at its read cap;
  // then "<token>\0<body>".
  cargate::UploadAnswer answer;
  answer.status = kStatuses[data[0] % std::size(kStatuses)];
  if (data[1] & 1) answer.cut_at = kReadCap;
  const auto [head, rest] = fuzz::split_head(fuzz::as_text(data + 2, size - 2));
  const std::string_view body = rest;
  answer.body = std::string(body);
  const std::string token = token_from(head);

  const bool success = answer.status >= 200 && answer.status <= 299;
  const bool readable = success && !answer.cut_at && utf8::is_valid(body);
  int bodies_seen = 0;
  auto on_body = [&](std::string_view seen) {
    ++bodies_seen;
    FUZZ_CHECK(seen == body);
  };

  std::string path;
  try {
    path = cargate::read_upload_answer(answer, token, on_body);
  } catch (const cargate::UploadError& e) {
    const std::string text = e.what();
    FUZZ_CHECK(utf8::is_valid(text));
    if (!success) {
      // A refusal carries its status and quotes the answer, broken bytes replaced.
      const std::string form = "Upload failed (" + std::to_string(answer.status) + "): ";
      FUZZ_CHECK(e.status() == answer.status);
      FUZZ_CHECK(text.starts_with(form));
      const std::string_view quote = std::string_view(text).substr(form.size());
      check_quote(quote, token);
      if (utf8::is_valid(body) && quoted_whole(body, token)) FUZZ_CHECK(quote == up_to_nul(body));
    } else if (answer.cut_at) {
      FUZZ_CHECK(!e.status() && text == "Upload response is larger than 1048576 bytes");
    } else {
      FUZZ_CHECK(readable && !e.status());
      bool known = false;
      for (std::string_view form : kQuotingForms) {
        if (!text.starts_with(form)) continue;
        known = true;
        const std::string_view quote = std::string_view(text).substr(form.size());
        check_quote(quote, token);
        if (form != kQuotingForms[2]) {
          if (quoted_whole(body, token)) FUZZ_CHECK(quote == up_to_nul(body));
        } else if (quote.find("***") == std::string_view::npos && quote.size() < cargate::MAX_QUOTED_BODY_BYTES - 4) {
          // The JSON that names no path, shown compact (neither cut nor masked): it reads back
          // as the same value.
          FUZZ_CHECK(Json::parse(quote) == Json::parse(body));
        }
        break;
      }
      FUZZ_CHECK(known);
      // Past the nesting limit the answer is refused before it is parsed.
      FUZZ_CHECK(json_depth::within(body) != text.starts_with(kQuotingForms[0]));
    }
    FUZZ_CHECK(bodies_seen == (readable ? 1 : 0));
    return 0;
  } catch (const cargate::ResponseDecodeError& e) {
    FUZZ_CHECK(success && !answer.cut_at && !utf8::is_valid(body));
    FUZZ_CHECK(std::string_view(e.what()) == "Upload response is not valid UTF-8");
    FUZZ_CHECK(bodies_seen == 0);
    return 0;
  } catch (const std::exception& e) {
    fuzz::property_failed(e.what(), __FILE__, __LINE__);
  }

  // Accepted: the answer is a JSON object naming a path, and the path is what it names.
  FUZZ_CHECK(readable && bodies_seen == 1);
  FUZZ_CHECK(json_depth::within(body));
  const Json doc = Json::parse(body);
  FUZZ_CHECK(doc.is_object() && doc.contains("relative_path"));
  const Json& named = doc.at("relative_path");
  FUZZ_CHECK(!json_truth::is_falsy(named));
  FUZZ_CHECK(!path.empty());
  FUZZ_CHECK(named.is_string() ? named == path : Json::parse(path) == named);
  return 0;
}
