// Waits for the orderly stop signals like the service does. With "abort" one of its threads calls
// abort() meanwhile, as a failed assertion would; with "raise" it sends itself SIGABRT and goes on
// waiting, so only the signal's handling decides how the process ends. Exits 0 after an orderly
// stop.
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

#include "app/app.h"

int main(int argc, char** argv) {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);  // the test expects the crash; keep no core of it
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "abort" || mode == "raise") {
    std::thread([mode] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (mode == "abort") std::abort();
      std::raise(SIGABRT);
      std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
  }
  std::cout << "waiting" << std::endl;
  veltrane::app::GracefulDown();
  return 0;
}
