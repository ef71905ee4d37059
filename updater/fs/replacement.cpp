// The atomic replacement: a file written under a temporary name next to its target and renamed
// over it when complete, and the shapes of those temporary names.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "updater/fs/fs.h"
#include "updater/fs/fs_native.h"

namespace packsync::fs {

using detail::fail;

namespace {

std::atomic<bool> sync_before_rename{false};

// A replacement's open file. Downloads arrive in pieces of 8 KiB; with stdio's default buffer
// each piece becomes two or three write calls, with this one a 256 KiB file takes four.
struct temp_file {
  std::FILE* f = nullptr;
  char buffer[64 * 1024];
};

constexpr std::string_view temp_prefix = "~ps";
constexpr std::string_view temp_suffix = ".tmp";
constexpr size_t temp_digits = 8;

// Where the target's name begins: after its last separator.
size_t name_start(std::string_view path) {
  const size_t sep = path.find_last_of("\\/");
  return sep == std::string_view::npos ? 0 : sep + 1;
}

// Earlier releases named the temporary file after its target: "<name>.packsync-<pid>-<n>.tmp".
// Players may still have such leftovers, which are as much ours as the current shape.
bool is_earlier_temporary_name(std::string_view name) noexcept {
  constexpr std::string_view marker = ".packsync-";
  if (!name.ends_with(temp_suffix)) return false;
  name.remove_suffix(temp_suffix.size());
  const size_t at = name.rfind(marker);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view numbers = name.substr(at + marker.size());
  const size_t dash = numbers.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == numbers.size()) return false;
  for (size_t i = 0; i < numbers.size(); ++i)
    if (i != dash && (numbers[i] < '0' || numbers[i] > '9')) return false;
  return true;
}

}  // namespace

replacement::replacement(std::string target) : target_(std::move(target)) {
  // Unique within the run; only one run at a time works in a VIPMud folder, and a leftover of an
  // earlier one under the same name is ours to overwrite.
  static std::atomic<std::uint32_t> counter{0};
  const std::uint32_t n = detail::process_id() * 0x9E3779B1u + counter++;
  char digits[temp_digits + 1];
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(n));
  temp_ = target_.substr(0, name_start(target_)) + std::string(temp_prefix) + digits + std::string(temp_suffix);
  open(false);
}

void replacement::open(bool append) {
  auto t = std::make_unique<temp_file>();
  t->f = detail::open_file(temp_, append ? detail::open_for::appending : detail::open_for::writing);
  if (!t->f) fail(append ? "cannot open again" : "cannot create", temp_);
  std::setvbuf(t->f, t->buffer, _IOFBF, sizeof t->buffer);
  file_ = t.release();
}

void replacement::close_for_now() {
  if (!file_ || temp_.empty()) return;
  std::unique_ptr<temp_file> t(static_cast<temp_file*>(file_));
  file_ = nullptr;
  const bool flushed = std::fflush(t->f) == 0;
  if (std::fclose(t->f) != 0 || !flushed) {
    // what it holds is unknown now: it must never be renamed into place
    discard();
    fail("cannot close", target_);
  }
}

replacement::~replacement() { discard(); }

void replacement::discard() noexcept {
  if (file_) {
    std::unique_ptr<temp_file> t(static_cast<temp_file*>(file_));
    std::fclose(t->f);
    file_ = nullptr;
  }
  if (!temp_.empty()) {
    detail::remove_quietly(temp_);
    temp_.clear();
  }
}

void replacement::write(std::string_view bytes) {
  if (temp_.empty()) fail("already committed", target_);
  if (!file_) open(true);
  detail::write_or_fail(static_cast<temp_file*>(file_)->f, bytes, temp_);
}

void replacement::commit(bool to_disk) {
  if (temp_.empty()) fail("already committed", target_);
  if (file_) {
    std::FILE* f = static_cast<temp_file*>(file_)->f;
    if (std::fflush(f) != 0) fail("cannot write", temp_);
    if ((to_disk || sync_before_rename.load()) && !detail::flush_to_disk(f)) fail("cannot flush", temp_);
    const std::unique_ptr<temp_file> t(static_cast<temp_file*>(file_));
    file_ = nullptr;
    if (std::fclose(f) != 0) {
      // the temporary file is incomplete: it must never be renamed into place
      discard();
      fail("cannot close", target_);
    }
  }
  detail::rename_over(temp_, target_);
  temp_.clear();
}

bool replacement::is_temporary_name(std::string_view name) noexcept {
  if (is_earlier_temporary_name(name)) return true;
  if (name.size() != temp_prefix.size() + temp_digits + temp_suffix.size()) return false;
  if (!name.starts_with(temp_prefix) || !name.ends_with(temp_suffix)) return false;
  for (char c : name.substr(temp_prefix.size(), temp_digits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void replacement::set_sync(bool on) noexcept { sync_before_rename.store(on); }

}  // namespace packsync::fs
