// What the user reads under "Unable to open COM PORT #rfc2217://... !!": each way a port on
// another machine fails to open, in its own words, naming where it looked.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "link/network_port.h"
#include "link/port_doctor.h"

namespace picupload::link {
namespace {

// Facts of a machine with no serial ports: a network port's hint never needs them.
class NoFacts final : public SystemFacts {
 public:
  std::optional<DeviceOwnership> OwnershipOf(const std::string&) override { return {}; }
  std::vector<GroupId> ProcessGroups() override { return {}; }
  std::vector<GroupId> UserGroups() override { return {}; }
  std::vector<PortHolder> HoldersOf(const std::string&) override { return {}; }
  std::vector<PortInfo> PresentPorts() override { return {}; }
};

TEST(NetworkPortHints, SayWhatFailedAndWhatToTry) {
  struct Case {
    std::error_code code;
    const char* device;
    std::string hint;
  } cases[] = {
      {std::make_error_code(std::errc::connection_refused), "rfc2217://bench-pi:3001",
       "hint: connection refused: nothing listens on bench-pi:3001; check that the server "
       "(ser2net) runs there and serves that TCP port"},
      {make_error_code(NetworkFailure::kUnknownHost), "rfc2217://bench-pj:3001",
       "hint: unknown host bench-pj: the name does not resolve; check its spelling, or give the "
       "machine's address"},
      {std::make_error_code(std::errc::host_unreachable), "socket://10.0.0.9:4000",
       "hint: no route to 10.0.0.9: check that the machine is on and on this network, or reach "
       "it through an SSH tunnel (ssh -L)"},
      {std::make_error_code(std::errc::timed_out), "rfc2217://[::1]:3001",
       "hint: no answer from [::1]:3001 in time: the machine may be off, or a firewall drops "
       "the connection"},
      {make_error_code(NetworkFailure::kServerClosed), "rfc2217://bench-pi:3001",
       "hint: the server at bench-pi:3001 closed the connection: another client may hold that "
       "port (ser2net serves one at a time), or the server could not open its serial device"},
      {make_error_code(NetworkFailure::kNotRfc2217), "rfc2217://bench-pi:3001",
       "hint: the server at bench-pi:3001 does not speak RFC 2217 (it did not agree to "
       "COM-PORT-OPTION); for a raw TCP port set to 115200 8N1 use socket://bench-pi:3001"},
      {make_error_code(NetworkFailure::kBadAddress), "rfc2217://bench-pi",
       "hint: write a port on another machine as rfc2217://HOST:PORT or socket://HOST:PORT, an "
       "IPv6 address in brackets (rfc2217://[::1]:3001)"},
      // A name with control characters in it is no host name, and is not echoed.
      {std::make_error_code(std::errc::connection_refused), "socket://a\x1b[2J:1",
       "hint: write a port on another machine as rfc2217://HOST:PORT or socket://HOST:PORT, an "
       "IPv6 address in brackets (rfc2217://[::1]:3001)"},
  };
  NoFacts facts;
  for (const Case& c : cases) {
    EXPECT_EQ(PortDoctorText(c.code, c.device, facts), c.hint) << c.device << " " << c.code;
    EXPECT_EQ(PortHint(c.code, c.device), c.hint) << c.device;
  }
  // The other failures each have their own words, none of them a local device's.
  for (const NetworkFailure failure :
       {NetworkFailure::kNegotiationStalled, NetworkFailure::kSettingsRefused,
        NetworkFailure::kFixedSpeed, NetworkFailure::kProtocol}) {
    const std::string hint = PortHint(make_error_code(failure), "rfc2217://bench-pi:3001");
    EXPECT_TRUE(hint.starts_with("hint: ")) << hint;
    EXPECT_EQ(hint.find("/dev/"), std::string::npos) << hint;
  }
}

}  // namespace
}  // namespace picupload::link

namespace picupload::link {
namespace {

TEST(MappedNetworkPorts, AreListedOnceEachWithTheNumbersThatOpenThem) {
  const DeviceMap devices{{3, "/dev/ttyUSB0"},
                          {5, "rfc2217://bench-pi:3001"},
                          {6, "socket://[::1]:3002"},
                          {7, "rfc2217://bench-pi:3001"},
                          {8, "rfc2217://no-port"}};
  const std::vector<PortInfo> ports = MappedNetworkPorts(devices);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].device, "rfc2217://bench-pi:3001");
  EXPECT_EQ(ports[0].product, "RFC 2217 server");
  EXPECT_EQ(ports[1].device, "socket://[::1]:3002");
  EXPECT_EQ(ports[1].product, "raw TCP server");
  // A mistyped mapping is seen where ports are chosen, not left out without a word.
  EXPECT_EQ(ports[2].device, "rfc2217://no-port");
  EXPECT_EQ(ports[2].product, "not a valid HOST:PORT name");
  // On Windows as on POSIX.
  EXPECT_EQ(PortNumbersOpening(ports[0], devices), (std::vector<int>{5, 7}));
  EXPECT_EQ(PortNumbersOpening(ports[1], devices), std::vector<int>{6});
  const std::vector<PortChoice> rows = PortChoices(ports, devices);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].text, "rfc2217://bench-pi:3001: RFC 2217 server");
  EXPECT_EQ(rows[0].openedBy, (std::vector<int>{5, 7}));
}

}  // namespace
}  // namespace picupload::link
