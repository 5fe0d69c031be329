// orvik-diag: see command.h for the subcommand table.
#include <iostream>
#include <string>
#include <vector>

#include "tools/orvik-diag/command.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "base/utf.h"

int wmain(int argc, wchar_t** argv) {
  // Digests of stdin must see its bytes as they are, and output lines end in "\n" only.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.push_back(orvik::fromWide(argv[i]));
  return orvik::diag::dispatch(args, std::cin, std::cout, std::cerr);
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return orvik::diag::dispatch(args, std::cin, std::cout, std::cerr);
}
#endif
