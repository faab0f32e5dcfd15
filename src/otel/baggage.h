// W3C Baggage: application-defined name/value pairs that travel with a
// request in the "baggage" header. Values are held percent-decoded; member
// properties are kept as given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace brannow::otel {

class Baggage {
 public:
  // Limits of one "baggage" header.
  static constexpr size_t kMaxMembers = 180;
  static constexpr size_t kMaxMemberBytes = 4096;
  static constexpr size_t kMaxBytes = 8192;

  struct Property {
    std::string key;
    std::optional<std::string> value;  // as written; absent for a bare key
    friend bool operator==(const Property&, const Property&) = default;
  };
  struct Member {
    std::string key;
    std::string value;  // percent-decoded; invalid UTF-8 as U+FFFD
    std::vector<Property> properties;
    friend bool operator==(const Member&, const Member&) = default;
  };

  const std::vector<Member>& Members() const { return members_; }
  bool empty() const { return members_.empty(); }
  const Member* Get(std::string_view key) const;
  // Adds or replaces the member under m.key.
  void Set(Member m);
  // The header text, values percent-encoded, within the limits above:
  // members that do not fit are left out whole.
  std::string Header() const;

 private:
  std::vector<Member> members_;
};

// Reads a "baggage" value: list-member *( OWS "," OWS list-member ), each
// key OWS "=" OWS value *( OWS ";" OWS property ). A syntax error, a bad
// percent escape or a value over the limits refuses the whole header. A
// repeated key keeps its last value.
Result<Baggage> ParseBaggage(std::string_view text);

}  // namespace brannow::otel
