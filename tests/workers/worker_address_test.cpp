// The worker address rules: what may reach rpc-server's and llama-server's
// command lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workers/worker_address.h"

namespace quillon::workers {
namespace {

TEST(WorkerAddress, AcceptsHostNamesIpv4AndBracketedIpv6) {
  // The lengths add up as 63+1+63+1+63+1+61 = 253, so this name sits on both limits at once:
  // labels of 63 characters and a whole name of 253. A check written with < instead of <= would
  // refuse it.
  const std::string longest_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                   std::string(63, 'c') + "." + std::string(61, 'd');  // 253
  // Ports 1 and 65535 are the two ends of the accepted range. The expected host keeps its brackets
  // and its letter case, so "[::1]:50052" gives "[::1]" and "GPU-2" is not lowered.
  const std::vector<std::pair<std::string, Endpoint>> cases = {
      {"a:1", {"a", 1}},
      {"gpu-box.lan:50052", {"gpu-box.lan", 50052}},
      {"GPU-2:65535", {"GPU-2", 65535}},
      {"192.168.1.20:50052", {"192.168.1.20", 50052}},
      {"0.0.0.0:9", {"0.0.0.0", 9}},
      {"[::1]:50052", {"[::1]", 50052}},
      {"[fe80::1:2]:7", {"[fe80::1:2]", 7}},
      {"[::ffff:10.0.0.1]:7", {"[::ffff:10.0.0.1]", 7}},
      {longest_name + ":1", {longest_name, 1}},
  };
  for (const auto& [entry, expected] : cases) {
    SCOPED_TRACE(entry);
    auto split = split_worker(entry);
    // Reading through split-> without a value would be undefined, so a failure has to end the test
    // here.
    ASSERT_TRUE(split.has_value()) << split.error().message;
    EXPECT_EQ(split->host, expected.host);
    EXPECT_EQ(split->port, expected.port);
    // The yes-or-no check must agree with the splitter on the same entry.
    EXPECT_TRUE(check_worker(entry).has_value());
  }
}

TEST(WorkerAddress, RefusesEverythingElseNamingTheEntry) {
  struct Case {
    std::string entry;
    std::string reason;
  };
  // This name breaks two rules, since its single label is also longer than 63 characters. The
  // reason expected below is the one about 253, so the whole length has to be tested before the
  // labels.
  const std::string too_long = std::string(300, 'a') + ":1";
  const std::vector<Case> cases = {
      {"a b:1", "may hold only letters, digits, '-' and '.'"},
      {" a:1", "may hold only letters"},
      {"a:1 ", "the port must be a number from 1 to 65535"},
      {"a;rm -rf:1", "may hold only letters"},
      {"a,b:1", "may hold only letters"},
      {"a", "missing port (expected host:port)"},
      {"a:", "the port must be a number from 1 to 65535"},
      {":1", "the host is empty"},
      {"", "missing port"},
      {"a:0", "the port must be a number from 1 to 65535"},
      {"a:70000", "the port must be a number from 1 to 65535"},
      {"a:65536", "the port must be a number from 1 to 65535"},
      {"a:+80", "the port must be a number from 1 to 65535"},
      {"a:-1", "the port must be a number from 1 to 65535"},
      {"::1:50052", "an IPv6 address must be written in brackets, as in [::1]:50052"},
      {"fe80::1:7", "an IPv6 address must be written in brackets"},
      {"[::1]", "missing port"},
      {"[::1:7", "the IPv6 address has no closing ']'"},
      {"[zz::1]:7", "not a valid IPv6 address in brackets"},
      {"[::1%eth0]:7", "not a valid IPv6 address in brackets"},
      {"[]:7", "not a valid IPv6 address in brackets"},
      {too_long, "the host name is longer than 253 characters"},
      {std::string(64, 'a') + ".lan:1", "must be 1 to 63 characters long"},
      {"-a:1", "must not begin or end with '-'"},
      {"a..b:1", "must be 1 to 63 characters long"},
      {"a.:1", "must be 1 to 63 characters long"},
      {"256.1.1.1:1", "not a valid IPv4 address"},
      {"1.2.3:1", "not a valid IPv4 address"},
      {"01.2.3.4:1", "not a valid IPv4 address"},
      {"h\xc3\xa9:1", "may hold only letters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    Status checked = check_worker(c.entry);
    ASSERT_FALSE(checked.has_value());
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    // The entry must be quoted exactly as given, leading space included.
    EXPECT_EQ(checked.error().message.rfind("Invalid worker \"" + c.entry + "\": ", 0), 0u)
        << checked.error().message;
    EXPECT_NE(checked.error().message.find(c.reason), std::string::npos) << checked.error().message;
  }
}

TEST(WorkerAddress, ListIsRefusedAtItsFirstBadOrRepeatedEntry) {
  // An empty list is valid, and so is one host with two ports, because a repeat means the same
  // host and port together.
  EXPECT_TRUE(check_workers({}).has_value());
  EXPECT_TRUE(check_workers({"a:1", "a:2", "b:1"}).has_value());

  // Both the second and the third entry are bad; the message must name the second, "b:0".
  Status bad = check_workers({"a:1", "b:0", "c d:1"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message.rfind("Invalid worker \"b:0\"", 0), 0u) << bad.error().message;

  // Hosts are compared without regard to case, and the message quotes the later spelling, "GPU:1"
  // and not "gpu:1".
  Status twice = check_workers({"gpu:1", "x:2", "GPU:1"});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "Worker \"GPU:1\" is listed twice");
}

TEST(WorkerAddress, LoopbackHosts) {
  // The whole 127.x.x.x range counts, and ::1 counts in its long spelling too, so comparing text
  // alone would not do. "127.example" is a name that merely starts like such an address, and the
  // IPv4-mapped form is not treated as loopback.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},    {"127.255.0.9", true}, {"localhost", true}, {"LocalHost", true},
      {"[::1]", true},        {"[0:0:0:0:0:0:0:1]", true},
      {"0.0.0.0", false},     {"10.0.0.1", false},   {"128.0.0.1", false}, {"[::]", false},
      {"localhost.lan", false}, {"127.example", false}, {"[::ffff:127.0.0.1]", false},
  };
  for (const auto& [host, loopback] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(is_loopback_host(host), loopback);
  }
  // The brackets belong to the host:port notation and are dropped for the bind argument; other
  // hosts pass through unchanged.
  EXPECT_EQ(bind_host_argument("[::1]"), "::1");
  EXPECT_EQ(bind_host_argument("0.0.0.0"), "0.0.0.0");
}

}  // namespace
}  // namespace quillon::workers
