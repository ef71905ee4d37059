// Letter-case folding on POSIX: the C library's upper-case mapping over the whole of Unicode.
#include <locale.h>
#include <wctype.h>

#include "updater/fs/fs.h"
#include "updater/fs/utf8.h"

namespace packsync::fs {

std::string fold_case(std::string_view name) {
  static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    char32_t c;
    const size_t n = utf8::decode(name, i, c);
    if (n == 0) {
      out.push_back(name[i++]);
      continue;
    }
    if (c < 0x80)
      c = (c >= 'a' && c <= 'z') ? c - 0x20 : c;
    else if (unicode)
      c = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), unicode));
    utf8::append(out, c);
    i += n;
  }
  return out;
}

}  // namespace packsync::fs
