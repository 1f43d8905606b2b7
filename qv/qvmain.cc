// The program's entry: start-up, the link, and shut-down.
#include <cstdio>

int main(int argc, char **argv) {
  (void)argc;
  std::fprintf(stderr, "%s: no input files\n", argv[0]);
  return 1;
}
