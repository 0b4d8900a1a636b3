// Reading the systems' TCP tables that name each connection's owner: the
// buffers Windows hands out with the owning process, and the text of Linux's
// /proc/net/tcp and tcp6 with the owning user. Both are read without system
// calls, so that the code runs (and is tested) on every system.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "platform/platform.h"

namespace vx::platform {

namespace {

constexpr int kFamilyV4 = 2;
constexpr int kFamilyV6 = 23;
constexpr size_t kRowV4 = 24;
constexpr size_t kRowV6 = 56;

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

uint16_t be16(std::span<const uint8_t> b, size_t at) {
  return uint16_t(b[at] << 8 | b[at + 1]);
}

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes a.b.c.d.
std::vector<uint8_t> normalised(std::vector<uint8_t> addr) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (addr.size() == 16 && std::equal(addr.begin(), addr.begin() + 12, kMapped))
    return {addr.begin() + 12, addr.end()};
  return addr;
}

TcpEndpoint endpoint(std::span<const uint8_t> row, size_t addrAt, size_t addrLen, size_t portAt) {
  return {normalised({row.begin() + std::ptrdiff_t(addrAt),
                      row.begin() + std::ptrdiff_t(addrAt + addrLen)}),
          be16(row, portAt)};
}

bool same(const TcpEndpoint& a, const TcpEndpoint& b) {
  return a.port == b.port && a.addr == b.addr;
}

// "0100007F:0D3D", an address as 32-bit words in hex, each in this machine's
// byte order, and the port in hex.
std::optional<TcpEndpoint> procEndpoint(std::string_view field) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
  auto hex = [](std::string_view digits, auto& value) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  std::vector<uint8_t> addr(colon / 2);
  for (size_t word = 0; word < colon / 8; ++word) {
    uint32_t v = 0;
    if (!hex(field.substr(word * 8, 8), v)) return std::nullopt;
    std::memcpy(addr.data() + word * 4, &v, 4);
  }
  uint16_t port = 0;
  if (!hex(field.substr(colon + 1), port)) return std::nullopt;
  return TcpEndpoint{normalised(std::move(addr)), port};
}

// The next field of a line separated by spaces.
std::string_view nextField(std::string_view& line) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return line = {};
  size_t end = line.find(' ', start);
  std::string_view field = line.substr(start, end - start);
  line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
  return field;
}

}  // namespace

std::optional<uint32_t> ownerInProcTcpTable(std::string_view table, const TcpEndpoint& peer,
                                            const TcpEndpoint& self) {
  const TcpEndpoint want{normalised(peer.addr), peer.port};
  const TcpEndpoint to{normalised(self.addr), self.port};
  constexpr std::string_view kTimeWait = "06";
  bool header = true;
  while (!table.empty()) {
    size_t eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view{} : table.substr(eol + 1);
    if (std::exchange(header, false)) continue;
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::string_view f[8];
    for (auto& field : f) field = nextField(line);
    if (f[7].empty() || f[3] == kTimeWait) continue;
    auto local = procEndpoint(f[1]), remote = procEndpoint(f[2]);
    uint32_t uid = 0;
    auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (!local || !remote || ec != std::errc() || end != f[7].data() + f[7].size()) continue;
    if (same(*local, want) && same(*remote, to)) return uid;
  }
  return std::nullopt;
}

std::optional<uint32_t> ownerInTcpTable(std::span<const uint8_t> table, int family,
                                        const TcpEndpoint& peer, const TcpEndpoint& self) {
  if (table.size() < 4 || (family != kFamilyV4 && family != kFamilyV6)) return std::nullopt;
  const TcpEndpoint want{normalised(peer.addr), peer.port};
  const TcpEndpoint to{normalised(self.addr), self.port};
  const bool v4 = family == kFamilyV4;
  const size_t rowSize = v4 ? kRowV4 : kRowV6;
  const uint32_t rows = le32(table, 0);
  for (uint32_t i = 0; i < rows; ++i) {
    size_t at = 4 + size_t(i) * rowSize;
    if (at + rowSize > table.size()) break;  // only whole rows are read
    auto row = table.subspan(at, rowSize);
    TcpEndpoint local = v4 ? endpoint(row, 4, 4, 8) : endpoint(row, 0, 16, 20);
    TcpEndpoint remote = v4 ? endpoint(row, 12, 4, 16) : endpoint(row, 24, 16, 44);
    if (same(local, want) && same(remote, to)) return le32(row, v4 ? 20 : 52);
  }
  return std::nullopt;
}

}  // namespace vx::platform
