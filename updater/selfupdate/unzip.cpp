#include "updater/selfupdate/unzip.h"

#include <zlib.h>

#include <cstdint>
#include <set>

#include "updater/fs/fs.h"

namespace packsync {

namespace {

std::uint32_t u16(std::string_view b, size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
std::uint32_t u32(std::string_view b, size_t at) { return u16(b, at) | u16(b, at + 2) << 16; }

bool plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
        c == '|')
      return false;
  return name.back() != '.' && name.back() != ' ';
}

bool inflate_raw(std::string_view in, std::string& out, size_t expected) {
  out.resize(expected);
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&z, Z_FINISH);
  const bool ok = r == Z_STREAM_END && z.total_out == expected;
  inflateEnd(&z);
  return ok;
}

}  // namespace

bool unpack_release(std::string_view zip, const std::string& into,
                    const std::function<void(const std::string& name)>& after_file) {
  // The end record: the last 22 bytes when there is no comment, as our zips have none.
  if (zip.size() < 22 || zip.size() > 0xFFFFFFFFu) return false;
  const size_t end = zip.size() - 22;
  if (u32(zip, end) != 0x06054b50) return false;
  const std::uint32_t count = u16(zip, end + 10);
  size_t at = u32(zip, end + 16);
  std::set<std::string> written;
  std::string top;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 46 > zip.size() || u32(zip, at) != 0x02014b50) return false;
    const std::uint32_t flags = u16(zip, at + 8), method = u16(zip, at + 10), crc = u32(zip, at + 16);
    const std::uint32_t packed = u32(zip, at + 20), size = u32(zip, at + 24);
    const std::uint32_t name_len = u16(zip, at + 28), extra_len = u16(zip, at + 30), comment_len = u16(zip, at + 32);
    const std::uint32_t local = u32(zip, at + 42);
    if (at + 46 + name_len > zip.size()) return false;
    const std::string name(zip.substr(at + 46, name_len));
    at += 46 + name_len + extra_len + comment_len;
    // Encrypted, or sizes only in a data descriptor or zip64: none of ours.
    if (flags & 0x1 || packed == 0xFFFFFFFFu || size == 0xFFFFFFFFu) return false;
    const size_t slash = name.find('/');
    if (slash == std::string::npos || slash == 0) return false;
    if (top.empty()) top = name.substr(0, slash);
    if (name.compare(0, slash, top) != 0) return false;
    const std::string file = name.substr(slash + 1);
    if (file.empty()) continue;  // the top folder's own entry
    if (!plain_name(file) || !written.insert(fs::fold_case(file)).second) return false;
    if (local + 30 > zip.size() || u32(zip, local) != 0x04034b50) return false;
    const size_t data = local + 30 + u16(zip, local + 26) + u16(zip, local + 28);
    if (data + packed > zip.size()) return false;
    const std::string_view stored = zip.substr(data, packed);
    std::string bytes;
    if (method == 0) {
      if (packed != size) return false;
      bytes.assign(stored);
    } else if (method == 8) {
      if (!inflate_raw(stored, bytes, size)) return false;
    } else {
      return false;
    }
    if (crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())) != crc) return false;
    fs::replacement out(into + "\\" + file);
    out.write(bytes);
    out.commit();
    if (after_file) after_file(file);
  }
  return written.count(fs::fold_case("packsync.exe")) == 1;
}

}  // namespace packsync
