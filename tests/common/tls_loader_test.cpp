#include <common/net/tls.hpp>

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace vornik::net {
namespace {

// A load that fails for a passing reason (here: no file descriptor left) must not disable TLS
// for the rest of the run.
TEST(TlsLoader, AFailedLoadIsTriedAgainByALaterCall) {
  if (::dlopen(VORNIK_LIBSSL_SONAME, RTLD_NOW | RTLD_NOLOAD))
    GTEST_SKIP() << "the TLS library is loaded already (another test of this process used it)";
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  EXPECT_THROW(TlsClient::shared(), std::runtime_error);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_NO_THROW(TlsClient::shared());
}

}  // namespace
}  // namespace vornik::net
