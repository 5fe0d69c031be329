#include "app/driver_files.h"

#ifdef ORVIK_HAVE_WINDIVERT
namespace orvik::embedded {
std::span<const uint8_t> windivert_dll();
std::span<const uint8_t> windivert_sys();
std::span<const uint8_t> windivert_license();
}  // namespace orvik::embedded
#endif

namespace orvik::app {

Result<std::vector<CarriedFile>> driverFiles() {
#ifdef ORVIK_HAVE_WINDIVERT
  return std::vector<CarriedFile>{
      {"WinDivert.dll", embedded::windivert_dll()},
      {"WinDivert64.sys", embedded::windivert_sys()},
      {"LICENSE-WinDivert.txt", embedded::windivert_license()},
  };
#else
  return fail("this build carries no WinDivert driver files");
#endif
}

}  // namespace orvik::app
