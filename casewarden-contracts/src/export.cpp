/*
 * Copies each entry of kLimitations, in order, into a new vector of strings.
 */
#include "casewarden/contracts/export.hpp"

#include <string>
#include <vector>

namespace casewarden::contracts {

std::vector<std::string> limitation_texts() { return {kLimitations.begin(), kLimitations.end()}; }

}  // namespace casewarden::contracts
