// Placeholder entry point until start-up lands.
#include <cstdio>
int main() {
  std::puts("kivo-server");
  return 0;
}
