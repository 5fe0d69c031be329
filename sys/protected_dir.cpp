#include "sys/protected_dir.h"

namespace orvik::sys {

std::string protectedDirSddl(DirAccess access, std::string_view reader) {
  // P: the DACL is protected (nothing inherited from the parent); OICI: files and folders inside
  // inherit each entry. FA full access; 0x1200a9 read and execute (FILE_GENERIC_READ | EXECUTE).
  std::string s = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (access == DirAccess::UsersReadExecute) s += "(A;OICI;0x1200a9;;;BU)";
  if (access == DirAccess::AccountReads && !reader.empty()) s += "(A;OICI;0x1200a9;;;" + std::string(reader) + ")";
  return s;
}

}  // namespace orvik::sys
