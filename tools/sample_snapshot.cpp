// Prints the built-in sample snapshot as the console serves it.
#include "console/src/inventory/inventory.hpp"

#include <iostream>

int main() {
  auto s = kestrune::inventory::Snapshot::fixture();
  if (!s) {
    std::cerr << s.error().message << '\n';
    return 1;
  }
  std::cout << kestrune::inventory::to_json(*s) << '\n';
}
