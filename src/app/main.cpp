// tolvex-remote: host agent, terminal test client and console in one program.
#include <iostream>

#include "app/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  tolvex::Runners runners = tolvex::UnavailableRunners();
  return tolvex::Main(args, runners, tolvex::RealClock(), std::cin, std::cout);
}
