// Merge an arbitrary picture file with a fixed sound file of the same kind (plain, or
// fragmented when the picture's moov has an mvex), all in memory files: whatever the bytes,
// the merge ends with a result or an error, within the fuzzer's memory limit.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "media/mux.hpp"

namespace {

std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string box(const std::string& type, const std::string& body) { return u32(body.size() + 8) + type + body; }
std::string zeros(std::size_t n) { return std::string(n, '\0'); }

// A sound track: ftyp, moov (mvhd, trak with tkhd, edts/elst and mdia/mdhd/minf/stbl/stco),
// then either one mdat (plain) or mvex/trex and two moof+mdat fragments.
std::string sound(bool fragmented) {
  const std::string ftyp = box("ftyp", "M4A " + u32(0) + "M4A isom");
  const std::string mvhd = box("mvhd", zeros(12) + u32(44100) + u32(88200) + zeros(76) + u32(2));
  const std::string tkhd = box("tkhd", zeros(12) + u32(1) + zeros(4) + u32(88200) + zeros(60));
  const std::string elst = box("elst", zeros(4) + u32(1) + u32(88200) + u32(0) + u32(0x10000));
  const std::string mdhd = box("mdhd", zeros(12) + u32(44100) + u32(88200) + zeros(4));
  const std::string stco_offset = u32(fragmented ? 0 : 1);
  std::string stbl = box("stsd", zeros(8));
  if (!fragmented) stbl += box("stco", zeros(4) + u32(1) + u32(0));  // offset patched below
  const std::string trak =
      box("trak", tkhd + box("edts", elst) + box("mdia", mdhd + box("minf", box("stbl", stbl))));
  std::string moov = mvhd + trak;
  if (fragmented) moov += box("mvex", box("trex", zeros(4) + u32(1) + u32(1) + zeros(12)));
  std::string file = ftyp + box("moov", moov);
  if (!fragmented) {
    const std::uint32_t payload = static_cast<std::uint32_t>(file.size()) + 8;
    file.replace(file.size() - 4, 4, u32(payload));
    return file + box("mdat", "sound data");
  }
  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::string traf = box("traf", box("tfhd", u32(0x020000) + u32(1)) +
                                             box("tfdt", std::string(1, '\1') + zeros(3) + zeros(4) + u32(i * 44100)) +
                                             box("trun", u32(1) + u32(1) + u32(0)));
    file += box("moof", box("mfhd", zeros(4) + u32(i + 1)) + traf) + box("mdat", "frag");
  }
  return file;
}

// A file in memory, named through /proc so that the merge opens it like any other.
struct MemFile {
  int fd = -1;
  std::string path;
  explicit MemFile(const char* name) : fd(::memfd_create(name, MFD_CLOEXEC)) {
    if (fd < 0) __builtin_trap();
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  void set(const std::uint8_t* data, std::size_t size) const {
    if (::ftruncate(fd, 0) != 0) __builtin_trap();
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) __builtin_trap();
      done += static_cast<std::size_t>(n);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ondrix::mux;
  static const MemFile picture("picture"), plain_sound("plain"), frag_sound("fragmented"), output("output");
  static const bool ready = [] {
    const std::string p = sound(false), f = sound(true);
    plain_sound.set(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
    frag_sound.set(reinterpret_cast<const std::uint8_t*>(f.data()), f.size());
    return true;
  }();
  (void)ready;
  picture.set(data, size);
  bool fragmented = false;
  if (auto in = open_input(picture.path)) fragmented = in->fragmented;
  const auto result = merge(picture.path, fragmented ? frag_sound.path : plain_sound.path, output.path);
  (void)result;
  return 0;
}
