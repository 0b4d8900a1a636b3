// The owner of a local TCP connection on Windows: the TCP tables give the
// process that owns the client's socket (the row with the connection's two
// ends, addresses and ports, the other way round), and that process's token
// gives its user, compared with ours. A connection that cannot be traced is
// refused.
#include <windows.h>

#include <iphlpapi.h>

#include <vector>

#include "platform/platform.h"
#include "platform/wide.h"

namespace vx::platform {

namespace {

constexpr int kFamilies[] = {2, 23};  // IPv4 first, then IPv6
constexpr DWORD kTableOwnerPidAll = 5;
constexpr int kTableTries = 4;

using GetTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

// GetExtendedTcpTable, from the system directory only.
Result<GetTableFn> getTableFn() {
  static HMODULE lib = ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (lib == nullptr) return fail(lastError("load iphlpapi.dll"));
  auto fn = reinterpret_cast<GetTableFn>(
      reinterpret_cast<void*>(::GetProcAddress(lib, "GetExtendedTcpTable")));
  if (fn == nullptr) return fail(lastError("GetExtendedTcpTable"));
  return fn;
}

Result<std::vector<uint8_t>> tcpTable(int family) {
  auto fn = getTableFn();
  if (!fn) return fail(fn.error());
  DWORD size = 65536;
  for (int i = 0; i < kTableTries; ++i) {
    std::vector<uint8_t> buf(size);
    DWORD r = (*fn)(buf.data(), &size, FALSE, ULONG(family), TCP_TABLE_CLASS(kTableOwnerPidAll), 0);
    if (r == NO_ERROR) return buf;
    if (r != ERROR_INSUFFICIENT_BUFFER) return fail(winError("GetExtendedTcpTable", r));
  }
  return failf("the TCP table kept growing");
}

Result<uint32_t> tcpOwnerPID(const TcpEndpoint& peer, const TcpEndpoint& self) {
  for (int family : kFamilies) {
    auto table = tcpTable(family);
    if (!table) return fail(table.error());
    if (auto pid = ownerInTcpTable(*table, family, peer, self)) return *pid;
  }
  return failf("the connecting socket is not in the TCP table");
}

// The user SID of a token, copied out of the token's buffer.
Result<std::vector<uint8_t>> tokenUser(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return fail(lastError("GetTokenInformation"));
  std::vector<uint8_t> buf(size);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size))
    return fail(lastError("GetTokenInformation"));
  return buf;
}

PSID sidOf(std::vector<uint8_t>& tokenUserBuf) {
  return reinterpret_cast<TOKEN_USER*>(tokenUserBuf.data())->User.Sid;
}

}  // namespace

Result<bool> peerIsSameUser(const TcpEndpoint& peer, const TcpEndpoint& self) {
  auto pid = tcpOwnerPID(peer, self);
  if (!pid) return fail(pid.error());
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
  if (process == nullptr) return fail(lastError("OpenProcess"));
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) {
    auto err = lastError("OpenProcessToken");
    ::CloseHandle(process);
    return fail(err);
  }
  auto theirs = tokenUser(token);
  auto ours = tokenUser(::GetCurrentProcessToken());
  ::CloseHandle(token);
  ::CloseHandle(process);
  if (!theirs) return fail(theirs.error());
  if (!ours) return fail(ours.error());
  return ::EqualSid(sidOf(*theirs), sidOf(*ours)) != FALSE;
}

}  // namespace vx::platform
