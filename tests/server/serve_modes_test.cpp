// The serving modes' pieces: the port hand-off, the serve-only line, the
// windowed mode's server thread and a bind failure in serve-only mode.

#include "main/serve.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "e2e/http_test_client.h"
#include "server/server_test_support.h"

namespace quillon::app {
namespace {

TEST(PortHandoff, DeliversOneSentPortOrReportsTheSenderGone) {
  {
    auto h = make_port_handoff();
    h.sender.send(4242);
    h.sender.send(1);  // later sends change nothing
    EXPECT_EQ(h.receiver.receive(), std::optional<std::uint16_t>(4242));
  }
  {
    auto h = make_port_handoff();
    { PortSender dropped = std::move(h.sender); }
    EXPECT_EQ(h.receiver.receive(), std::nullopt);
  }
  {
    // The receiver may be gone already: sending is still fine.
    auto h = make_port_handoff();
    { PortReceiver dropped = std::move(h.receiver); }
    h.sender.send(7);
  }
  {
    // Across threads, the receiver blocks until the port arrives.
    auto h = make_port_handoff();
    std::thread sender([s = std::move(h.sender)]() mutable { s.send(31337); });
    EXPECT_EQ(h.receiver.receive(), std::optional<std::uint16_t>(31337));
    sender.join();
  }
}

TEST(ServeOnlyLine, IsCompactWithFourKeysInOrder) {
  EXPECT_EQ(serve_only_line("/tmp/x/QuillonDesktop", 8080),
            "{\"data_dir\":\"/tmp/x/QuillonDesktop\",\"ok\":true,\"port\":8080,"
            "\"url\":\"http://127.0.0.1:8080/\"}\n");
  EXPECT_EQ(serve_only_line("rel \"q\"\\QuillonDesktop", 1),
            "{\"data_dir\":\"rel \\\"q\\\"\\\\QuillonDesktop\",\"ok\":true,\"port\":1,"
            "\"url\":\"http://127.0.0.1:1/\"}\n");
}

TEST(ServerThread, SendsItsPortAndServesThePage) {
  auto state = server::testing::test_state();
  auto h = make_port_handoff();
  // Serving never ends; the thread ends with the test process.
  std::thread(run_server_thread, std::move(h.sender), state).detach();
  auto port = h.receiver.receive();
  ASSERT_TRUE(port.has_value());
  ASSERT_NE(*port, 0);
  quillon::testing::RawHttpClient client(*port);
  auto r = client.request(quillon::testing::build_request("GET", "/", {quillon::testing::host_line(*port)}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(server::testing::kToken), std::string::npos);
}

TEST(ServeHeadless, APortInUseEndsWith101AndPrintsNoLine) {
  boost::asio::io_context holder_io;
  boost::asio::ip::tcp::acceptor holder(
      holder_io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  auto port = holder.local_endpoint().port();

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run_serve_only("/tmp/unused/QuillonDesktop", server::testing::test_state(), port);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, kStartupFailureExitCode);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Failed binding loopback HTTP port: Address already in use\n");
}

}  // namespace
}  // namespace quillon::app
