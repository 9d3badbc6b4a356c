// ExitWith.cpp - a program that ends as its argument says, so that a test can see what
// status of a Windows program reaches ctest through wine.
#include <cstdlib>
#include <cstring>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Tells the test that wine started this program (and not only that wine ended).
  std::puts("exit_with ran");
  std::fflush(stdout);
  if (!std::strcmp(argv[1], "abort")) std::abort();  // the refusal's way out: exit code 3
  return std::atoi(argv[1]);
}
