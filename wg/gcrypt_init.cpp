#include "wg/gcrypt_init.h"

#include <gcrypt.h>

#include <mutex>

namespace orvik::wg {

void initGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Checked only against the headers we were built with; a static build always matches.
    gcry_check_version(GCRYPT_VERSION);
    // Our own key types wipe themselves; the locked secure pool would need privileges and
    // warns on every process.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

}  // namespace orvik::wg
