// Proxy variables on Windows, whose environment names ignore case: the
// lower-case spelling sets the one variable there is.
#include "platform/net/proxy.h"

#include <optional>

#include <gtest/gtest.h>

#include "testing/basics.h"

namespace platform::net {
namespace {

TEST(WindowsProxyEnvironment, NamesIgnoreCase) {
  testing_util::ScopedEnv vars({{"HTTP_PROXY", std::nullopt},
                                {"https_proxy", "http://lower:2"},
                                {"No_Proxy", "example.com"}});
  auto env = ProxyEnvironment::FromProcess();
  EXPECT_EQ(env.http_proxy, "");
  EXPECT_EQ(env.https_proxy, "http://lower:2");
  EXPECT_EQ(env.no_proxy, "example.com");
}

}  // namespace
}  // namespace platform::net
