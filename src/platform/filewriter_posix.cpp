// Files written and read piece by piece, on POSIX descriptors.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace vx::platform {

// A FileWriter owns one descriptor, from open() until close(), a move or the destructor, and kNone
// marks one that owns nothing. Writing and syncing fail with EBADF in that state, while closing
// again succeeds. The destructor and move assignment discard the result of close(), so a caller
// who needs to know of a late error must call it directly. readFilePieces is separate and keeps
// its descriptor to itself.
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
  // There is no O_CREAT, so a missing file is an error; an existing one is emptied at once.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path, errno));
  return FileWriter(fd, path);
}

Result<> FileWriter::write(std::string_view data) {
  if (handle_ == kNone) return fail(sysError("write " + path_, EBADF));
  while (!data.empty()) {
    ssize_t n = ::write(int(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write " + path_, errno));
    }
    // A write may take only part: if 4096 of 10000 bytes went out, the next round sends the
    // remaining 5904.
    data.remove_prefix(size_t(n));
  }
  return {};
}

Result<> FileWriter::sync() {
  if (handle_ == kNone) return fail(sysError("sync " + path_, EBADF));
  if (::fsync(int(handle_)) != 0) return fail(sysError("sync " + path_, errno));
  return {};
}

Result<> FileWriter::close() {
  if (handle_ == kNone) return {};
  // Cleared before the system call, so that even a failed close is not tried again on a number
  // that may by then belong to another file.
  int fd = int(std::exchange(handle_, kNone));
  if (::close(fd) != 0 && errno != EINTR) return fail(sysError("close " + path_, errno));
  return {};
}

Result<> readFilePieces(const std::string& path,
                        const std::function<Result<>(std::string_view)>& sink) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path, errno));
  Result<> r;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      r = fail(sysError("read " + path, errno));
      break;
    }
    if (n == 0) break;
    // The view points into buf, which the next read overwrites, so the sink must copy what it
    // keeps. Its error ends the loop and is returned after the descriptor is closed.
    if (r = sink(std::string_view(buf.data(), size_t(n))); !r) break;
  }
  ::close(fd);
  return r;
}

}  // namespace vx::platform
