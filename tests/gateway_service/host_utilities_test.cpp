#include "quen_mark/gateway_service/host_utilities.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tests/test_support/scoped_env.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using testing::ScopedEnv;
using testing::TempDir;


TEST(PortInUseTest, ListenerAnswersTrueAndSeesAnEmptyConnection) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  std::string received = "(no connection)";
  std::thread server([&] {
    tcp::socket peer = acceptor.accept();
    std::string data;
    boost::system::error_code error;
    asio::read(peer, asio::dynamic_buffer(data), error);  // until the other side closes
    received = error == asio::error::eof ? data : "error " + error.message();
  });
  EXPECT_TRUE(port_in_use(port));
  EXPECT_TRUE(port_in_use(port, "localhost"));  // a name is resolved; the server takes one connection
  server.join();
  // The empty result shows that the probes connect and close without sending bytes. The server
  // reads only the first connection, until end of file.
  EXPECT_EQ(received, "");
}

TEST(PortInUseTest, ClosedPortAnswersFalse) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  // Closing the acceptor leaves a port that was just bound and now has no listener.
  acceptor.close();
  EXPECT_FALSE(port_in_use(port));
}

TEST(PortInUseTest, ErrorsBeforeTheAttemptAreRaised) {
  // Ports outside 0 to 65535 are refused as invalid arguments. A name that does not resolve to an
  // IPv4 address raises a system error.
  EXPECT_THROW(port_in_use(65536), std::invalid_argument);
  EXPECT_THROW(port_in_use(-1), std::invalid_argument);
  EXPECT_THROW(port_in_use(5506, "no-such-host.invalid"), std::system_error);
  EXPECT_THROW(port_in_use(5506, "::1"), std::system_error);  // IPv4 only
}

// A file, and a stand-in `icacls` first on PATH that records its arguments one per line.
class RestrictTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "Windows finds icacls in System32 before PATH, so no stand-in can take its place";
#endif
  }
  // The constructor runs before SetUp, so the file is written even where the test then skips. Its
  // mode starts readable by group and others so that the narrowing can be seen.
  RestrictTest() {
    testing::write_file(file(), "{\"client_key\": \"secret\"}");
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  }

  fs::path file() const { return temp_ / "state dir" / "credentials.json"; }
  fs::path record() const { return temp_ / "icacls-arguments"; }
  void install_icacls(int status) {
    fs::create_directories(temp_ / "bin");
    fs::copy_file(QUEN_MARK_ARGUMENT_RECORDER, temp_ / "bin" / "icacls", fs::copy_options::overwrite_existing);
    status_.emplace("QUEN_MARK_RECORD_STATUS", std::to_string(status));
  }
  fs::perms mode() const { return fs::status(file()).permissions(); }

  TempDir temp_;
  ScopedEnv record_{"QUEN_MARK_RECORD_FILE", record().string()};
  std::optional<ScopedEnv> status_;
  ScopedEnv path_{"PATH", (temp_ / "bin").string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
};

TEST_F(RestrictTest, OwnerOnlyBitsThenIcaclsForTheNamedUser) {
  install_icacls(0);
  ScopedEnv user("USERNAME", "Jane Doe");
  restrict_to_current_user(file());
  EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write);
  // The recorder writes its program name and then each argument on its own line, so the user name
  // with a space arrives as one argument.
  EXPECT_EQ(testing::read_file(record()), "icacls\n" + file().string() + "\n/inheritance:r\n/grant:r\nJane Doe:F\n");
}

TEST_F(RestrictTest, WithoutAUserNameNoChildIsStarted) {
  install_icacls(0);
  for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv user("USERNAME", unset);
    restrict_to_current_user(file());
    EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write);
    // Both an unset and an empty USERNAME still narrow the mode bits but start no child, so no
    // record is written.
    EXPECT_FALSE(fs::exists(record()));
  }
}

TEST_F(RestrictTest, FailuresAreIgnored) {
  ScopedEnv user("USERNAME", "jane");
  restrict_to_current_user(file());  // no icacls anywhere on PATH here
  EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write);

  // A nonzero exit status from icacls is still ignored; the record shows that the child did run.
  install_icacls(1332);
  restrict_to_current_user(file());
  EXPECT_TRUE(fs::exists(record()));

  restrict_to_current_user(temp_ / "missing.json");  // the bits cannot be set: still no error
  EXPECT_FALSE(fs::exists(temp_ / "missing.json"));
}

}  // namespace
}  // namespace quen_mark
