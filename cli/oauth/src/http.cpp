#include "http.hpp"

#include <common/lazy_curl.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include <oauth/oauth.hpp>

namespace vornik::oauth::detail {
namespace {

// The loaded library once it is ready; failures to load read as login failures.
const lazy_curl::Api& curl_api() {
  try {
    return lazy_curl::api();
  } catch (const lazy_curl::LoadError& e) {
    throw LoginError(std::string("HTTP client set-up failed: ") + e.what());
  }
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_api().easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_api().slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

Easy new_easy() {
  Easy easy(curl_api().easy_init());
  if (!easy) throw LoginError("HTTP client set-up failed");
  return easy;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void append_header(List& list, const std::string& line) {
  curl_slist* next = curl_api().slist_append(list.get(), line.c_str());
  if (!next) throw std::bad_alloc();
  list.release();
  list.reset(next);
}

std::string escape_with(CURL* easy, std::string_view value) {
  char* out = curl_api().easy_escape(easy, value.data(), static_cast<int>(value.size()));
  if (!out) throw std::bad_alloc();
  std::string text(out);
  curl_api().free(out);
  return text;
}

}  // namespace

std::string url_escape(std::string_view value) {
  Easy easy = new_easy();
  return escape_with(easy.get(), value);
}

HttpResponse perform(const HttpRequest& request, std::string_view step) {
  const lazy_curl::Api& api = curl_api();
  Easy easy = new_easy();
  CURL* c = easy.get();
  HttpResponse response;
  List headers;
  append_header(headers, "Accept: application/json");
  if (request.bearer && !request.bearer->empty()) append_header(headers, "Authorization: Bearer " + *request.bearer);

  std::string body;
  if (request.post) {
    for (const auto& [key, value] : request.form) {
      if (!body.empty()) body += '&';
      body += escape_with(c, key) + '=' + escape_with(c, value);
    }
    api.easy_setopt(c, CURLOPT_POST, 1L);
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    api.easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  } else {
    api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  const auto timeout_ms = static_cast<long>(std::ceil(request.timeout_seconds * 1000));
  api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, 10'000L));
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A redirect would carry the bearer token or the form to wherever the answer points.
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");

  const CURLcode code = api.easy_perform(c);
  if (code != CURLE_OK) throw LoginError(std::string(step) + " failed: " + api.easy_strerror(code));
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace vornik::oauth::detail
