// Reading the TCP tables that Windows hands out with each connection's owning
// process. The layout is fixed by the system; the buffer is read byte by byte
// so that the code runs (and is tested) on every system.
#include <algorithm>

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

}  // namespace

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
