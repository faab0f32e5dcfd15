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
  // Limits of one "baggage" header, above the W3C minimums (64 members,
  // 8192 bytes). A member may take the whole size.
  static constexpr size_t kMaxMembers = 180;
  static constexpr size_t kMaxBytes = 8192;
  // How much of a received header is read at all: members that begin past
  // it are dropped unread, so a huge header costs no more than this.
  static constexpr size_t kMaxReadBytes = 4 * kMaxBytes;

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
  friend Result<Baggage> ParseBaggage(std::string_view text);
  std::vector<Member> members_;
};

// Reads a "baggage" value: list-member *( OWS "," OWS list-member ), each
// key OWS "=" OWS value *( OWS ";" OWS property ). A syntax error or a bad
// percent escape refuses the whole header. The limits drop members alone:
// in the order received, a member is kept while the kept ones, as received
// and joined by commas, stay within kMaxBytes and kMaxMembers; one that does
// not fit is dropped whole and the rest are still read (a smaller one may
// fit). A repeated key keeps its last value, in the place of its first; when
// the last value does not fit, the key is dropped. The result may be empty
// when no member fits.
Result<Baggage> ParseBaggage(std::string_view text);

}  // namespace brannow::otel
