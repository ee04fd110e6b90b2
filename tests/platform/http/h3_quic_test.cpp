// The QUIC building blocks: clock conversion, connection IDs, trust stores
// and peer addresses.
#include "platform/http/h3/quic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/certs.h"
#include "testing/testing.h"

namespace platform::http::h3 {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(QuicClockTest, TimestampsMapOntoTheClock) {
  ngtcp2_tstamp now = Now();
  auto point = ToTimePoint(now);
  EXPECT_LE(point, Clock::now());
  EXPECT_GE(point, Clock::now() - std::chrono::seconds(10));
  // ngtcp2 says "no timer" with UINT64_MAX: that is no deadline, not the past.
  EXPECT_EQ(ToTimePoint(UINT64_MAX), Clock::time_point::max());
}

TEST(QuicConnectionIDTest, RandomOfTheAskedLength) {
  ngtcp2_cid a = RandomConnectionID();
  ngtcp2_cid b = RandomConnectionID();
  EXPECT_EQ(a.datalen, kConnectionIDLength);
  EXPECT_FALSE(ngtcp2_cid_eq(&a, &b));
  EXPECT_EQ(RandomConnectionID(NGTCP2_MAX_CIDLEN).datalen, size_t{NGTCP2_MAX_CIDLEN});
  EXPECT_EQ(CodeText(0x10c), "0x10c");
}

TEST(QuicTrustTest, TrustStores) {
  testing_util::TempDir dir;
  auto certs = testing_util::MakeTestCertificates(dir);
  ASSERT_TRUE(certs) << certs.error().message();
  std::string not_pem = dir.Write("not-a-cert.pem", "hello\n");
  struct Case {
    std::string name;
    std::string file, folder;
    std::string error;  // "" when the store loads
  } cases[] = {
      {"system store", "", "", ""},
      {"a CA file", certs->ca_file, "", ""},
      {"a folder", "", dir.path(), ""},
      {"missing file", dir.Join("missing.pem"), "",
       "load trusted certificates from \"" + dir.Join("missing.pem") + "\": tls: "},
      {"file without a certificate", not_pem, "",
       "load trusted certificates from \"" + not_pem + "\": tls: "},
      // As for the HTTP client, a folder that is not there adds nothing.
      {"missing folder", "", dir.Join("missing"), ""},
  };
  for (const auto& c : cases) {
    auto creds = TrustCredentials(c.file, c.folder);
    if (c.error.empty()) {
      EXPECT_TRUE(creds) << c.name << ": " << creds.error().message();
    } else {
      ASSERT_FALSE(creds) << c.name;
      EXPECT_THAT(creds.error().message(), StartsWith(c.error)) << c.name;
    }
  }
}

}  // namespace
}  // namespace platform::http::h3
