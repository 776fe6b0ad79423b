// What the employee rules need to know of the caller, and how they turn a request down.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvo::app::service::employees {

// The department scope of the operator: none for no limit.
using Scope = std::optional<std::vector<std::int64_t>>;

// The operator a change is made for.
struct Caller {
  Scope scope;         // its department scope
  bool admin = false;  // an administrator
};

// The request was understood and turned down; what() is the text the operator reads.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A body value the employee rules cannot take; what() names the field and the fault.
class BadValue : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The dash the operator's texts put between what happened and what to do about it.
inline const std::string EM_DASH = "\xE2\x80\x94";

}  // namespace talvo::app::service::employees
