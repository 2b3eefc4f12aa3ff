// libcurl and the thirty-odd shared objects behind it are loaded on the first transfer, not at
// start-up: most runs never upload or talk to the login service, and the loader's work for
// them is most of what a bare `vornik --version` would otherwise spend.
#pragma once

#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>
#include <dlfcn.h>

#include <stdexcept>
#include <string>

#ifndef VORNIK_LIBCURL_SONAME
#define VORNIK_LIBCURL_SONAME "libcurl.so.4"
#endif

namespace vornik::lazy_curl {

class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The entry points the upload and login clients use; filled once, then read-only.
struct Api {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_escape) easy_escape = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

namespace detail {

template <typename Fn>
void bind(void* library, const char* name, Fn& slot) {
  void* symbol = ::dlsym(library, name);
  if (!symbol) throw LoadError(std::string("libcurl lacks ") + name);
  slot = reinterpret_cast<Fn>(symbol);
}

inline Api load() {
  // Never closed: transfers may run until the process ends.
  void* library = ::dlopen(VORNIK_LIBCURL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* reason = ::dlerror();
    throw LoadError(std::string("libcurl could not be loaded (") + (reason ? reason : VORNIK_LIBCURL_SONAME) + ")");
  }
  Api api;
  bind(library, "curl_global_init", api.global_init);
  bind(library, "curl_easy_init", api.easy_init);
  bind(library, "curl_easy_setopt", api.easy_setopt);
  bind(library, "curl_easy_perform", api.easy_perform);
  bind(library, "curl_easy_getinfo", api.easy_getinfo);
  bind(library, "curl_easy_cleanup", api.easy_cleanup);
  bind(library, "curl_easy_strerror", api.easy_strerror);
  bind(library, "curl_easy_escape", api.easy_escape);
  bind(library, "curl_free", api.free);
  bind(library, "curl_slist_append", api.slist_append);
  bind(library, "curl_slist_free_all", api.slist_free_all);
  if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    throw LoadError(std::string("libcurl could not be initialised: ") + api.easy_strerror(code));
  return api;
}

}  // namespace detail

// Loads and initialises libcurl on the first call (thread-safe); throws LoadError when it is
// missing or broken, and tries again on the next call.
inline const Api& api() {
  static const Api loaded = detail::load();
  return loaded;
}

}  // namespace vornik::lazy_curl
