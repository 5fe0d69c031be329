#include "base/errors.h"

namespace orvik::errs {

const Error WrongKey("کلید اشتباهه");

}  // namespace orvik::errs
