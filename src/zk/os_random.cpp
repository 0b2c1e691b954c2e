/*
 * Fills a byte buffer with operating-system randomness through a replaceable function pointer. The
 * default source loops on getrandom, retrying interrupted calls, and switches to /dev/urandom for
 * the remaining bytes when the call is missing or forbidden. Failures are returned as errno
 * together with its message.
 */
#include "zk/os_random.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace lk::zk {

namespace {

OsError os_error(int err) {
  char buf[256];
  // GNU strerror_r: returns the message, which may or may not live in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return OsError{err, std::string(msg)};
}

std::optional<OsError> read_urandom(std::span<std::uint8_t> out) {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A zero-byte read has no errno, so it is reported as EIO; the descriptor is closed on every
      // exit.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return os_error(err);
    }
  }
  ::close(fd);
  return std::nullopt;
}

std::optional<OsError> system_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // Kernels without the call, or sandboxes that forbid it.
    if (errno == ENOSYS || errno == EPERM) return read_urandom(out.subspan(done));
    return os_error(errno);
  }
  return std::nullopt;
}

std::atomic<RandomSource> g_source{&system_random};

}  // namespace

std::optional<OsError> os_random(std::span<std::uint8_t> out) { return g_source.load()(out); }

// The exchange swaps atomically and returns the old pointer; a null argument restores the default.
RandomSource set_random_source(RandomSource src) { return g_source.exchange(src ? src : &system_random); }

}  // namespace lk::zk
