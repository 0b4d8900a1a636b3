// Files written and read piece by piece, on Win32 file handles.
#include <algorithm>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/wide.h"

namespace vx::platform {

namespace {
// Does the same work as the POSIX writer on Win32 handles, kept as an intptr_t and cast back here
// for each call. The handle belongs to one FileWriter at a time, and kNone marks one without a
// file: write() and sync() then fail with ERROR_INVALID_HANDLE and close() succeeds. Since the
// destructor and move assignment drop the result of close(), errors at that point show only to a
// caller who closes explicitly.
HANDLE asHandle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}
}  // namespace

FileWriter::FileWriter(std::intptr_t handle, std::string path)
    : handle_(handle), path_(std::move(path)) {}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)), path_(std::move(other.path_)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, kNone);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileWriter::~FileWriter() {
  (void)close();
}

Result<FileWriter> FileWriter::open(const std::string& path) {
  // TRUNCATE_EXISTING empties the file and fails if there is none. Share mode 0 makes other
  // attempts to open it for reading, writing or deletion fail while this handle is open.
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open " + path));
  return FileWriter(reinterpret_cast<std::intptr_t>(h), path);
}

Result<> FileWriter::write(std::string_view data) {
  if (handle_ == kNone) return fail(winError("write " + path_, ERROR_INVALID_HANDLE));
  while (!data.empty()) {
    // WriteFile takes a 32-bit count, so larger data goes in pieces of at most 1 GiB. Without the
    // cap, exactly 4 GiB would be cut to a count of 0 and the loop would never advance.
    DWORD chunk = DWORD(std::min<size_t>(data.size(), size_t(1) << 30));
    DWORD written = 0;
    if (!::WriteFile(asHandle(handle_), data.data(), chunk, &written, nullptr)) {
      return fail(lastError("write " + path_));
    }
    data.remove_prefix(written);
  }
  return {};
}

Result<> FileWriter::sync() {
  if (handle_ == kNone) return fail(winError("sync " + path_, ERROR_INVALID_HANDLE));
  if (!::FlushFileBuffers(asHandle(handle_))) return fail(lastError("sync " + path_));
  return {};
}

Result<> FileWriter::close() {
  if (handle_ == kNone) return {};
  // The member is reset first, so a failed CloseHandle is not repeated by the destructor.
  HANDLE h = asHandle(std::exchange(handle_, kNone));
  if (!::CloseHandle(h)) return fail(lastError("close " + path_));
  return {};
}

Result<> readFilePieces(const std::string& path,
                        const std::function<Result<>(std::string_view)>& sink) {
  // Others may read, rename or delete the file meanwhile, but the open fails while someone holds
  // it for writing.
  Handle f(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return fail(lastError("open " + path));
  std::vector<char> buf(64 * 1024);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.get(), buf.data(), DWORD(buf.size()), &n, nullptr)) {
      return fail(lastError("read " + path));
    }
    // A successful read of zero bytes marks the end of the file; an empty file gets here without
    // calling the sink.
    if (n == 0) return {};
    if (auto r = sink(std::string_view(buf.data(), n)); !r) return r;
  }
}

}  // namespace vx::platform
