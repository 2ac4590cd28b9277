// Build tool: pack_installer <installer program> <output .run> <name>=<file>...
// Writes the installer program followed by the named files (see installer_format.hpp).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "apps/desktop/update/installer_format.hpp"

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(std::string& out, std::uint64_t value, int bytes) {
  // Lowest byte first, whatever the machine's own order: 300 in 4 bytes becomes 2c 01 00 00.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

int main(int argc, char** argv) try {
  namespace fmt = ondrix::update::installer;
  if (argc < 4) {
    std::cerr << "usage: pack_installer <installer program> <output> <name>=<file>...\n";
    return 2;
  }
  std::string out = read_all(argv[1]);
  // Taken before an entry is added, so it is the length of the installer program and thus the
  // offset where the payload starts.
  const std::uint64_t payload = out.size();
  for (int i = 3; i < argc; ++i) {
    const std::string spec = argv[i];
    // Splits at the first '=', so the file path may hold more of them. Without one, `name` is the
    // whole argument and the next test refuses it.
    const auto eq = spec.find('=');
    const std::string name = spec.substr(0, eq);
    if (eq == std::string::npos || !fmt::valid_name(name)) throw std::runtime_error("bad entry " + spec);
    const std::string file = spec.substr(eq + 1);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("cannot read " + file);
    const std::string bytes = read_all(file);
    put(out, name.size(), 4);
    out += name;
    // Keeps the permission bits and drops the file type: 0100755 is stored as 0755.
    put(out, st.st_mode & 0777, 4);
    put(out, bytes.size(), 8);
    out += bytes;
  }
  put(out, payload, 8);
  // Each argument from index 3 on has added one entry or thrown, so argc - 3 is the entry count.
  put(out, static_cast<std::uint64_t>(argc - 3), 8);
  out += fmt::kMagic;
  // Written beside the output and renamed over it last, so a failure on the way leaves an earlier
  // output as it was. The inner scope closes the stream before the rename.
  const std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!o) throw std::runtime_error("cannot write " + tmp);
  }
  if (::chmod(tmp.c_str(), 0755) != 0 || std::rename(tmp.c_str(), argv[2]) != 0)
    throw std::runtime_error(std::string("cannot write ") + argv[2]);
  return 0;
} catch (const std::exception& e) {
  std::cerr << "pack_installer: " << e.what() << "\n";
  return 1;
}
