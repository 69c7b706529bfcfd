#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "app/app.h"

namespace veltrane::app {
namespace {

// The handler's only job is to wake the waiting task: a pipe is async-signal-safe.
int g_signal_pipe[2] = {-1, -1};  // written once before the handlers are installed

extern "C" void OnSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void GracefulDown() {
  if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGABRT}) ::sigaction(sig, &sa, nullptr);
  // Threads started before this point may have blocked nothing; make sure this one receives.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGABRT}) sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

  unsigned char b = 0;
  while (true) {
    const ssize_t n = ::read(g_signal_pipe[0], &b, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace veltrane::app
