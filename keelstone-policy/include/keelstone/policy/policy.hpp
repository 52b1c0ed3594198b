#pragma once

// Policy inputs and decisions: one include for the whole library.

#include "keelstone/policy/decision.hpp"
#include "keelstone/policy/enums.hpp"
#include "keelstone/policy/input.hpp"
