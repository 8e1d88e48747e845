// The reading of the kernel's socket table and status file, on fixtures: the Linux form falls back on it
// where the socket diagnostics are missing, the Windows form under Wine, whose TCP table names no owners.
#include "platform/proc_net_tcp.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using kivo::proc_net::effective_uid_in_status;
using kivo::proc_net::socket_owner;

TEST(ProcNetTcp, FindsTheRowHeldByAProcessWithBothEnds) {
  // Little-endian words, as the kernel prints them on the machines this runs on.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      // A listener on the peer's port, a TIME_WAIT socket and one with the ends swapped: none is the peer.
      "   0: 0100007F:D431 00000000:0000 0A 00000000:00000000 00:00000000 00000000   111        0 500 1\n"
      "   1: 0100007F:D431 0100007F:1389 06 00000000:00000000 03:00000F9E 00000000     0        0 0 3\n"
      "   2: 0100007F:1389 0100007F:D431 01 00000000:00000000 00:00000000 00000000   222        0 501 1\n"
      "   3: 0100007F:D431 0100007F:1389 01 00000000:00000000 00:00000000 00000000  1001        0 502 1\n";
  const tcp::endpoint peer(net::ip::make_address("127.0.0.1"), 0xD431),
      server(net::ip::make_address("127.0.0.1"), 5001);
  EXPECT_EQ(socket_owner(v4, peer, server), 1001u);
  EXPECT_EQ(socket_owner(v4, server, peer), 222u);

  const std::string only_time_wait =
      "header\n   1: 0100007F:D431 0100007F:1389 06 00000000:00000000 03:00000F9E 00000000     0        0 0 "
      "3\n";
  EXPECT_EQ(socket_owner(only_time_wait, peer, server), std::nullopt);

  const std::string v6 =
      "header\n"
      "   0: 00000000000000000000000001000000:D431 00000000000000000000000001000000:1389 01 "
      "00000000:00000000 "
      "00:00000000 00000000  1002        0 503 1\n";
  const tcp::endpoint peer6(net::ip::make_address("::1"), 0xD431),
      server6(net::ip::make_address("::1"), 5001);
  EXPECT_EQ(socket_owner(v6, peer6, server6), 1002u);
  EXPECT_EQ(socket_owner("header\n   0: garbage\n", peer, server), std::nullopt);
}

TEST(ProcNetTcp, TheEffectiveUidOfAStatusFile) {
  const struct {
    const char* status;
    std::optional<std::uint32_t> uid;
  } cases[] = {
      {"Name:\tkivo-server.exe\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t1001\t1000\t1000\n"
       "Gid:\t1000\t1000\t1000\t1000\n",
       1001u},
      {"Uid:\t0\t0\t0\t0\n", 0u},
      // A "Uid" that is only a prefix of another key, a line cut short, no line at all: no answer.
      {"Uidx:\t5\t5\t5\t5\n", std::nullopt},
      {"Name:\tx\nUid:\t1000\n", std::nullopt},
      {"Uid:\t1000\tabc\t1000\t1000\n", std::nullopt},
      {"Name:\tx\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(effective_uid_in_status(c.status), c.uid) << c.status;
}

}  // namespace
