// The one place where libgcrypt is initialised for this process.
#pragma once

namespace orvik::wg {

// Initialises libgcrypt on first call (version check, no secure memory, initialisation
// finished); later calls return at once. Every use of libgcrypt in this package calls it first.
void initGcrypt();

}  // namespace orvik::wg
