// Error values that the system shares by identity. Compare with Error::is(), never by text.
#pragma once

#include "base/error.h"

namespace orvik::errs {

// Returned for a key the panel rejected and wherever no access key is stored.
extern const Error WrongKey;

}  // namespace orvik::errs
