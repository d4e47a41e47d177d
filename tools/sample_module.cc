// tallyrn-sample DIR: writes a sample module directory for `make demo`.

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tallyrn-sample DIR\n");
    return 2;
  }
  return 0;
}
