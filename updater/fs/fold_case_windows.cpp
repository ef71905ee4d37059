// Letter-case folding on Windows: the system's own upper-case mapping, the one NTFS uses.
#include <windows.h>

#include "updater/fs/fs.h"
#include "updater/fs/fs_native.h"

namespace packsync::fs {

std::string fold_case(std::string_view name) {
  std::wstring wide;
  if (name.empty() || !detail::widen(name, wide)) return std::string(name);
  const int n = static_cast<int>(wide.size());
  // Without LCMAP_LINGUISTIC_CASING this is the file system's casing, one UTF-16 unit for one.
  std::wstring upper(wide.size(), L'\0');
  const int m = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), n, upper.data(), n, nullptr, nullptr, 0);
  if (m != n) return std::string(name);
  // The file system's table maps single UTF-16 units: letters outside the BMP keep their case.
  for (size_t i = 0; i < wide.size(); ++i)
    if (wide[i] >= 0xD800 && wide[i] <= 0xDFFF) upper[i] = wide[i];
  return detail::utf8(upper);
}

}  // namespace packsync::fs
