#pragma once

// Why a third-party library the program relies on could not be set up when the program starts.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "keelstone/error/variant_error.hpp"

namespace keelstone::error {

// The alternatives of StartError, named through it.
namespace start_error {
// The library ran out of memory while setting itself up.
struct OutOfMemory {
  std::string_view library;  // static text naming the library
  friend bool operator==(const OutOfMemory&, const OutOfMemory&) = default;
};
// The library refused for another reason, or gave none.
struct Refused {
  std::string_view library;  // static text naming the library
  std::string reason;
  friend bool operator==(const Refused&, const Refused&) = default;
};
}  // namespace start_error

class StartError : public VariantError<StartError, start_error::OutOfMemory, start_error::Refused> {
 public:
  using OutOfMemory = start_error::OutOfMemory;
  using Refused = start_error::Refused;

  using VariantError::VariantError;

  static StartError out_of_memory(std::string_view library) { return OutOfMemory{library}; }
  static StartError refused(std::string_view library, std::string reason) {
    return Refused{library, std::move(reason)};
  }

  // The display message:
  //   OutOfMemory  "could not start <library>: out of memory"
  //   Refused      "could not start <library>: <reason>"
  [[nodiscard]] std::string message() const;
};

template <class T>
using StartResult = std::expected<T, StartError>;

}  // namespace keelstone::error
