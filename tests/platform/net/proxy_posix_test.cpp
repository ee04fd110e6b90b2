// Proxy variables as POSIX keeps them: upper and lower case are two
// variables, and the upper-case one wins when set.
#include "platform/net/proxy.h"

#include <optional>

#include <gtest/gtest.h>

#include "testing/basics.h"

namespace platform::net {
namespace {

TEST(ProxyEnvironment, PrefersUpperCaseWhenSet) {
  testing_util::ScopedEnv vars({{"HTTP_PROXY", "http://upper:1"},
                                {"http_proxy", "http://lower:1"},
                                {"HTTPS_PROXY", ""},
                                {"https_proxy", "http://lower:2"},
                                {"NO_PROXY", std::nullopt},
                                {"no_proxy", "example.com"}});
  auto env = ProxyEnvironment::FromProcess();
  EXPECT_EQ(env.http_proxy, "http://upper:1");
  EXPECT_EQ(env.https_proxy, "http://lower:2");
  EXPECT_EQ(env.no_proxy, "example.com");
}

}  // namespace
}  // namespace platform::net
