// The TCP table readers on synthetic tables: buffers in the layout Windows
// fills, and the text of Linux's /proc/net/tcp and tcp6.
#include <bit>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace vx::platform {
namespace {

struct Table {
  std::vector<uint8_t> b = {0, 0, 0, 0};
  void count(uint32_t n) {
    for (int i = 0; i < 4; ++i) b[size_t(i)] = uint8_t(n >> (8 * i));
  }
  void le32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  }
  // A port field: the port most significant byte first, then two unused bytes.
  void port(uint16_t p) {
    b.push_back(uint8_t(p >> 8));
    b.push_back(uint8_t(p));
    b.push_back(0xEE);
    b.push_back(0xEE);
  }
  void bytes(const std::vector<uint8_t>& a) { b.insert(b.end(), a.begin(), a.end()); }
  void v4(const std::vector<uint8_t>& la, uint16_t lp, const std::vector<uint8_t>& ra, uint16_t rp,
          uint32_t pid) {
    le32(5);  // state
    bytes(la);
    port(lp);
    bytes(ra);
    port(rp);
    le32(pid);
  }
  void v6(const std::vector<uint8_t>& la, uint16_t lp, const std::vector<uint8_t>& ra, uint16_t rp,
          uint32_t pid) {
    bytes(la);
    le32(7);  // scope
    port(lp);
    bytes(ra);
    le32(7);
    port(rp);
    le32(5);  // state
    le32(pid);
  }
};

const std::vector<uint8_t> kLo4 = {127, 0, 0, 1};
const std::vector<uint8_t> kOther4 = {10, 0, 0, 2};
const std::vector<uint8_t> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
const std::vector<uint8_t> kLo6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(TcpTable, FindsTheClientSocketsOwner) {
  Table t4;
  t4.count(4);
  t4.v4(kLo4, 3389, kLo4, 50000, 11);     // the listener's side of the connection
  t4.v4(kOther4, 50000, kLo4, 3389, 12);  // same ports, other address
  t4.v4(kLo4, 50000, kLo4, 3389, 13);     // the client's socket
  t4.v4(kLo4, 50000, kLo4, 3389, 14);     // a later duplicate: the first row wins
  EXPECT_EQ(ownerInTcpTable(t4.b, 2, {kLo4, 50000}, {kLo4, 3389}), 13u);
  // Endpoints given as IPv4-mapped addresses are the same endpoints.
  EXPECT_EQ(ownerInTcpTable(t4.b, 2, {kMapped, 50000}, {kMapped, 3389}), 13u);
  EXPECT_EQ(ownerInTcpTable(t4.b, 2, {kLo4, 50001}, {kLo4, 3389}), std::nullopt);

  Table t6;
  t6.count(2);
  t6.v6(kLo6, 50000, kLo6, 3389, 21);
  t6.v6(kMapped, 50001, kMapped, 3389, 22);  // an IPv6 socket connected to 127.0.0.1
  EXPECT_EQ(ownerInTcpTable(t6.b, 23, {kLo6, 50000}, {kLo6, 3389}), 21u);
  EXPECT_EQ(ownerInTcpTable(t6.b, 23, {kLo4, 50001}, {kLo4, 3389}), 22u);
  EXPECT_EQ(ownerInTcpTable(t6.b, 23, {kLo4, 50000}, {kLo4, 3389}), std::nullopt);
}

TEST(TcpTable, ReadsOnlyWholeRows) {
  Table t;
  t.count(3);  // says three, holds one and a half
  t.v4(kLo4, 1, kLo4, 2, 31);
  t.v4(kLo4, 3, kLo4, 4, 32);
  t.b.resize(4 + 24 + 12);
  EXPECT_EQ(ownerInTcpTable(t.b, 2, {kLo4, 1}, {kLo4, 2}), 31u);
  EXPECT_EQ(ownerInTcpTable(t.b, 2, {kLo4, 3}, {kLo4, 4}), std::nullopt);
  // Read as the other family, the same bytes hold no whole row.
  EXPECT_EQ(ownerInTcpTable(t.b, 23, {kLo4, 1}, {kLo4, 2}), std::nullopt);
  for (size_t n : {0, 1, 3}) {
    std::vector<uint8_t> tiny(n, 0xff);
    EXPECT_EQ(ownerInTcpTable(tiny, 2, {kLo4, 1}, {kLo4, 2}), std::nullopt) << n;
  }
  EXPECT_EQ(ownerInTcpTable(t.b, 7, {kLo4, 1}, {kLo4, 2}), std::nullopt);  // unknown family
}

// Lines as a little-endian machine prints them (each 32-bit word of an
// address byte-swapped); ports 3389 (0D3D) and 50000 (C350).
constexpr std::string_view kProcHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
std::string procRow(std::string_view local, std::string_view remote, std::string_view state,
                    std::string_view uid) {
  return fmt::format("   0: {} {} {} 00000000:00000000 00:00000000 00000000 {:>5} 0 4242 1\n",
                     local, remote, state, uid);
}

TEST(ProcTcpTable, MatchesAddressAndPortOnBothEnds) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "little-endian rows";
  const std::string ours = procRow("0100007F:C350", "0100007F:0D3D", "01", "1000");
  const std::string table =
      std::string(kProcHeader) + procRow("0100007F:0D3D", "00000000:0000", "0A", "1000") +
      procRow("0100007F:C351", "0100007F:0D3D", "06", "0") +  // TIME_WAIT: nobody's
      procRow("0100007F:C351", "0100007F:0D3D", "01", "1002") + ours +
      procRow("0200007F:C350", "0100007F:0D3D", "01", "1001") +  // another user, same port
      "   9: 0100007F:C352 0100007F:0D3D 01\n" +                 // cut short
      procRow("0100007G:C353", "0100007F:0D3D", "01", "1003") +  // not hex
      procRow("0100007F:C354", "0100007F:0D3D", "01", "-1");
  const std::string table6 = std::string(kProcHeader) +
                             procRow("00000000000000000000000001000000:C350",
                                     "00000000000000000000000001000000:0D3D", "01", "1004") +
                             procRow("0000000000000000FFFF00000100007F:C355",
                                     "0000000000000000FFFF00000100007F:0D3D", "01", "1005");
  const std::vector<uint8_t> kLo4b = {127, 0, 0, 2};
  const TcpEndpoint rdp4{kLo4, 3389}, rdp6{kLo6, 3389};
  struct Case {
    std::string_view table;
    TcpEndpoint peer, self;
    std::optional<uint32_t> owner;
  } cases[] = {
      {table, {kLo4, 50000}, rdp4, 1000},
      {table, {kMapped, 50000}, {kMapped, 3389}, 1000},
      // A socket of another user on 127.0.0.2 with our socket's port is its own row.
      {table, {kLo4b, 50000}, rdp4, 1001},
      {ours, {kLo4b, 50000}, rdp4, std::nullopt},
      {table, {kLo4, 50000}, {kLo4b, 3389}, std::nullopt},
      {table, {kLo4, 50001}, rdp4, 1002},
      {table, {kLo4, 50002}, rdp4, std::nullopt},
      {table, {kLo4, 50003}, rdp4, std::nullopt},
      {table, {kLo4, 50004}, rdp4, std::nullopt},
      {table, {kLo4, 3389}, {kLo4, 0}, std::nullopt},  // the listener is nobody's client
      {table6, {kLo6, 50000}, rdp6, 1004},
      {table6, {kLo4, 50005}, rdp4, 1005},
      {table6, {kLo4, 50000}, rdp4, std::nullopt},
      {"", {kLo4, 50000}, rdp4, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ownerInProcTcpTable(c.table, c.peer, c.self), c.owner)
        << fmt::format("{}:{} to {}:{}", fmt::join(c.peer.addr, "."), c.peer.port,
                       fmt::join(c.self.addr, "."), c.self.port);
  }
}

}  // namespace
}  // namespace vx::platform
