// The lazy OpenSSL wrappers serve the module they are linked into and no other: exported from a
// shared library, they would stand in for OpenSSL's own functions in every object loaded after
// it. The loader is built here as a loadable module to see what it exports.
#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

TEST(OpensslLoader, WrappersAreNotExported) {
  void* module = dlopen(VORNIK_LOADER_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  for (const char* name : {"SSL_read", "SSL_write", "SSL_CTX_new", "SSL_ctrl", "BIO_ctrl", "X509_check_host"})
    EXPECT_EQ(dlsym(module, name), nullptr) << name << " is exported";
  dlclose(module);
}

}  // namespace
