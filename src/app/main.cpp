#include <string>
#include <vector>

#include "app/daemon.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return ravik::app::runDaemon(args);
}
