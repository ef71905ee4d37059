#pragma once
// Reads a pack list while it arrives: each piece of the body is parsed as soon as it is there, so
// the list is ready when its last byte is.
//
// The list is JSON text in strict UTF-8 (no byte-order mark): one array of [path, stamp] pairs,
// the path a string, the stamp a string or a number. Anything else, anywhere, makes the whole list
// not valid. The text is checked against the JSON grammar as a conforming parser would (escapes,
// surrogate pairs, number syntax, a number too large for a double, nothing after the array but
// white space).
#include <cstddef>
#include <string>
#include <string_view>

#include "updater/steps/change.h"

namespace packsync {

class packlist_reader {
 public:
  // Entries are appended to `out` as their pair ends: a folder as (path, "directory",
  // "directory"), anything else as (path, stamp, "create"). The path is in its one spelling
  // (updater/steps/pack_path.h); a path that has none is kept as the host wrote it, refused.
  explicit packlist_reader(change_list& out) : out_(out) {}

  // The next piece of the body. False once the list is known not to be valid; nothing more need
  // be given then.
  bool feed(std::string_view piece);
  // The body has ended: whether it was one whole, valid pack list.
  bool finish();

 private:
  enum class result { ok, more, bad };
  enum class where { start, first, element, after, end, bad };

  result parse(bool last);
  result parse_element(const char*& p, const char* end, bool last);

  change_list& out_;
  where at_ = where::start;
  // What has arrived and is not parsed yet: at most the pair being received.
  std::string pending_;
  // Don't parse again before pending_ has grown past this, so one huge pair arriving in many
  // pieces is not read again from its start for every piece.
  std::size_t retry_at_ = 0;
  std::string path_;
  std::string text_;
};

}  // namespace packsync
