/*
 * Reads a zip held in memory in two passes. read_release_zip walks the central directory and
 * checks the names, methods, sizes and data positions; unpack_release then inflates what was
 * listed, compares the checksums and hands the files on. The second pass relies on the offsets
 * found by the first, so it needs the same zip bytes the layout was read from.
 */
#include "updater/selfupdate/unzip.h"

#include <zlib.h>

#include <set>

#include "updater/fs/fs.h"
#include "updater/fs/versions.h"
#include "updater/steps/windows_names.h"

namespace packsync {

namespace {

constexpr std::string_view top = "packsync/";
// Deflate cannot make more than 1032 bytes of one (a run of one byte), so a declared size beyond
// that is a lie, whatever the cap.
constexpr std::uint64_t most_inflated_per_byte = 1032;

// Little-endian: the bytes 34 12 give 0x1234. The casts keep a byte of 0x80 or more from being
// sign-extended. The caller makes sure that at + 1 is inside b.
std::uint32_t u16(std::string_view b, size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
std::uint32_t u32(std::string_view b, size_t at) { return u16(b, at) | u16(b, at + 2) << 16; }

bool plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
  if (name.find_first_of("\\/") != std::string_view::npos) return false;
  return !windows_cannot_hold(name);
}

// Inflates in a single call into a buffer of exactly the declared size. The negative window bits
// select raw deflate, since a zip entry carries no zlib header.
bool inflate_raw(std::string_view in, std::string& out, std::uint64_t expected) {
  out.resize(static_cast<size_t>(expected));
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&z, Z_FINISH);
  // A stream that is longer or shorter than declared fails, and so do packed bytes left over after
  // its end.
  const bool ok = r == Z_STREAM_END && z.total_out == expected && z.avail_in == 0;
  inflateEnd(&z);
  return ok;
}

}  // namespace

std::optional<release_zip> read_release_zip(std::string_view zip, std::string_view version) {
  // The end record: the last 22 bytes when there is no comment, as our zips have none.
  if (zip.size() < 22 || zip.size() > 0xFFFFFFFFu) return std::nullopt;
  const size_t end = zip.size() - 22;
  if (u32(zip, end) != 0x06054b50) return std::nullopt;
  const std::uint32_t count = u16(zip, end + 10);
  size_t at = u32(zip, end + 16);
  // For version "1.1" this is "packsync/app/1.1/".
  const std::string own = std::string(top) + "app/" + std::string(version) + "/";
  // Besides the version's files, only the rest of the layout, which an update leaves as it is.
  const std::set<std::string> rest = {std::string(top), std::string(top) + "packsync.exe", std::string(top) + "Read me.txt",
                                      std::string(top) + "app/", std::string(top) + "app/current", own};
  release_zip out;
  // Case-folded names seen so far, so that two names differing only in case are refused instead of
  // one overwriting the other.
  std::set<std::string> folded;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 46 > zip.size() || u32(zip, at) != 0x02014b50) return std::nullopt;
    release_zip::entry e;
    const std::uint32_t flags = u16(zip, at + 8);
    e.method = u16(zip, at + 10);
    e.crc = u32(zip, at + 16);
    e.packed = u32(zip, at + 20);
    e.size = u32(zip, at + 24);
    const std::uint32_t name_len = u16(zip, at + 28), extra_len = u16(zip, at + 30), comment_len = u16(zip, at + 32);
    const std::uint64_t local = u32(zip, at + 42);
    if (at + 46 + name_len > zip.size()) return std::nullopt;
    const std::string name(zip.substr(at + 46, name_len));
    // Moved on before the checks below, so that the continue for a skipped entry also lands on the
    // next record.
    at += 46 + name_len + extra_len + comment_len;
    // Encrypted, or sizes only in a data descriptor or zip64: none of ours.
    if (flags & 0x1 || e.packed == 0xFFFFFFFFu || e.size == 0xFFFFFFFFu) return std::nullopt;
    if (!name.starts_with(own) || name == own) {
      if (!rest.count(name)) return std::nullopt;
      continue;
    }
    e.name = name.substr(own.size());
    if (!plain_name(e.name) || !folded.insert(fs::fold_case(e.name)).second) return std::nullopt;
    if (e.method != 0 && e.method != 8) return std::nullopt;
    // Ten deflated bytes may declare at most 10 * 1032 + 64 = 10384. This bounds the buffer
    // inflate_raw allocates before anything is inflated.
    if (e.size > release_file_limit || (e.method == 0 && e.packed != e.size) ||
        (e.method == 8 && e.size > e.packed * most_inflated_per_byte + 64))
      return std::nullopt;
    if (local + 30 > zip.size() || u32(zip, local) != 0x04034b50) return std::nullopt;
    // The local header has its own name and extra lengths, which may differ from the central ones,
    // so the data's start is worked out from these.
    e.data = local + 30 + u16(zip, local + 26) + u16(zip, local + 28);
    // Keeps the later substr in unpack_release within the zip.
    if (e.data + e.packed > zip.size()) return std::nullopt;
    out.unpacked += e.size;
    out.files.push_back(std::move(e));
  }
  if (!folded.count(fs::fold_case(fs::versions::entry_name))) return std::nullopt;
  return out;
}

bool unpack_release(std::string_view zip, const release_zip& layout,
                    const std::function<void(const std::string& name, std::string_view bytes)>& take) {
  for (const auto& e : layout.files) {
    const std::string_view stored = zip.substr(e.data, e.packed);
    std::string inflated;
    std::string_view bytes = stored;
    if (e.method == 8) {
      if (!inflate_raw(stored, inflated, e.size)) return false;
      bytes = inflated;
    }
    if (crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())) != e.crc) return false;
    // The view points into the zip or into this iteration's buffer, so take must use or copy the
    // bytes before it returns.
    take(e.name, bytes);
  }
  return true;
}

}  // namespace packsync
