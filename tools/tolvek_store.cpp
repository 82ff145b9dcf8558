// tolvek-store: the operator's tool for the store file (check, stats, salvage,
// drop, prune, heal); see store_cli.hpp for the commands.
#include "store_cli.hpp"

#include <iostream>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const int status = tolvek::store_cli::run(args, std::cout, std::cerr);
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "tolvek-store: cannot write the report\n";
    return tolvek::store_cli::status_failed;
  }
  return status;
}
