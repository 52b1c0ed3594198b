/*
 * Renders both StartError alternatives as "could not start <library>: …" by visiting the held one,
 * copying the library's static name into the text.
 */
#include "keelstone/error/start_error.hpp"

#include <variant>

namespace keelstone::error {

namespace {

struct MessageOf {
  std::string operator()(const StartError::OutOfMemory& e) const {
    return "could not start " + std::string(e.library) + ": out of memory";
  }
  std::string operator()(const StartError::Refused& e) const {
    return "could not start " + std::string(e.library) + ": " + e.reason;
  }
};

}  // namespace

std::string StartError::message() const { return std::visit(MessageOf{}, value()); }

}  // namespace keelstone::error
