#pragma once
// Reading back a form the error reporter posted (application/x-www-form-urlencoded).
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace packsync::test {

inline std::string form_decode(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += value[i] == '+' ? ' ' : value[i];
    }
  }
  return out;
}

// The form's fields in the order sent, decoded. A raw "&", "=" or "+" inside a value would show up
// here as an extra field or a changed value.
inline std::vector<std::pair<std::string, std::string>> form_fields(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (std::size_t start = 0; start <= body.size();) {
    auto end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string text = body.substr(start, end - start);
    const auto eq = text.find('=');
    fields.emplace_back(form_decode(text.substr(0, eq)), eq == std::string::npos ? "" : form_decode(text.substr(eq + 1)));
    start = end + 1;
  }
  return fields;
}

}  // namespace packsync::test
