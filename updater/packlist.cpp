#include "updater/packlist.h"

#include <nlohmann/json.hpp>

#include <memory>

#include "updater/https.h"

namespace packsync {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

// The step's one failure, for every way the download or the list can go wrong.
void fail(run_state& st) noexcept {
  try {
    st.prg.fail(pack_list_failure);
  } catch (...) {
    // no memory left for the text: nothing better can be done
  }
}

// Builds the pending changes straight from the parser's events, without a document tree in
// between: a pack list of 100k entries then parses in about half the time, with a third of the
// memory. Any event out of the expected shape ends the parse, and the list counts as not valid.
class list_reader {
 public:
  using json = nlohmann::json;
  explicit list_reader(change_list& out) : out_(out) {}

  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(json::number_integer_t v) { return number(static_cast<double>(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return number(static_cast<double>(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return number(v); }
  bool string(json::string_t& v) {
    if (depth_ != 2) return false;
    if (count_ == 0) {
      path_ = std::move(v);
    } else if (count_ == 1) {
      const bool folder = v == directory_stamp;
      out_.push_back({std::move(path_), std::move(v), folder ? "directory" : "create"});
    } else {
      return false;
    }
    ++count_;
    return true;
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return false; }
  bool key(json::string_t&) { return false; }
  bool end_object() { return false; }
  bool start_array(std::size_t) {
    if (depth_ >= 2) return false;
    ++depth_;
    count_ = 0;
    return true;
  }
  bool end_array() {
    if (depth_ == 2 && count_ != 2) return false;
    --depth_;
    if (depth_ == 0) complete_ = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool complete() const { return complete_; }

 private:
  bool number(double v) {
    if (depth_ != 2 || count_ != 1) return false;
    out_.push_back({std::move(path_), v, "create"});
    ++count_;
    return true;
  }

  change_list& out_;
  int depth_ = 0;
  int count_ = 0;
  bool complete_ = false;
  std::string path_;
};

}  // namespace

std::optional<change_list> parse_pack_list(std::string_view body) {
  // A byte-order mark is not JSON text; the parser would skip it silently.
  if (!valid_utf8(body) || body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  change_list out;
  // a pack list entry takes 70 bytes or more, so this saves the regrowing
  out.reserve(body.size() / 64);
  list_reader reader(out);
  if (!nlohmann::json::sax_parse(body, &reader) || !reader.complete()) return std::nullopt;
  return out;
}

void get_files(run_state& st) {
  try {
    if (!st.client) st.client = std::make_shared<http_client>(http_options_for(st.settings));
    std::string body;
    std::uint64_t announced = 0;
    bool ok_status = true;
    http_client::handlers h;
    h.on_head = [&](const http_head& head) {
      // An error page is no pack list, whatever it holds.
      ok_status = head.status >= 200 && head.status <= 299;
      announced = head.content_length.value_or(0);
      return ok_status;
    };
    h.on_chunk = [&](std::string_view chunk, std::uint64_t received) {
      body.append(chunk);
      // Without an announced size the gauge has nothing to measure against; it waits for the end.
      if (announced > 0) st.prg.set(percent(static_cast<double>(received), static_cast<double>(announced)));
      return st.stop.load() == 0;
    };
    st.client->get(st.settings.pack_list_url, h, &st.stop);
    if (st.stop.load() != 0) return;
    auto entries = ok_status ? parse_pack_list(body) : std::nullopt;
    if (!entries) return fail(st);
    st.files.insert(st.files.end(), std::make_move_iterator(entries->begin()),
                    std::make_move_iterator(entries->end()));
    st.prg.finish();
  } catch (const http_error& e) {
    if (!e.cancelled()) fail(st);
  } catch (...) {
    fail(st);
  }
}

}  // namespace packsync
