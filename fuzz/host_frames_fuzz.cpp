// Feeds arbitrary bytes to ondrix-host's frame loop as the browser's input, with a relay
// that answers each message with its request line, and checks the output frames: each
// announced length is followed by exactly that many bytes, and a relayed line holds one
// LF, at its end.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "apps/host/host.hpp"

namespace {

int memory_file(const void* data, std::size_t size) {
  const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) __builtin_trap();
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) __builtin_trap();
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string read_all(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int in = memory_file(data, size);
  const int out = ::memfd_create("out", MFD_CLOEXEC);
  ondrix::host::frame_loop(in, out, [](std::string_view message) {
    const std::string line = ondrix::host::request_line(message);
    if (line.size() != message.size() + 1 || line.find('\n') != line.size() - 1) __builtin_trap();
    return line;
  });
  const std::string frames = read_all(out);
  std::size_t at = 0;
  while (at < frames.size()) {
    if (frames.size() - at < 4) __builtin_trap();
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= std::uint32_t(static_cast<unsigned char>(frames[at + i])) << (8 * i);
    at += 4;
    if (frames.size() - at < n) __builtin_trap();
    at += n;
  }
  ::close(in);
  ::close(out);
  return 0;
}
