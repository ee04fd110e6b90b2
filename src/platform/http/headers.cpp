/*
 * Header names are compared with EqualFoldASCII in every lookup. fields_ keeps insertion order and
 * allows duplicates, so lookups and deletes search the list linearly.
 */
#include "platform/http/headers.h"

#include <algorithm>

#include "platform/base/strings.h"

namespace platform::http {

bool IsToken(std::string_view s) {
  // An empty name is never a token. Each byte must be an ASCII letter or digit or one of the
  // listed symbols, so spaces, ':' and bytes above 0x7f fail.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Deleting first also removes copies of the name in other letter cases. The new field goes to
  // the end of the order, not to where the old one was.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  // Removes all fields with that name; a name that is absent changes nothing.
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

}  // namespace platform::http
