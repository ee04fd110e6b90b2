// HTTP header fields: an ordered list of name/value pairs with names matched
// without regard to ASCII case. Shared by servers, handlers and clients.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// Whether s is an HTTP token, as methods and header field names must be:
// one or more letters, digits or any of !#$%&'*+-.^_`|~.
bool IsToken(std::string_view s);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of name in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of name by value.
  void Set(std::string_view name, std::string_view value);
  // Appends one more value.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace platform::http
