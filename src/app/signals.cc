#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

#include "app/app.h"

namespace veltrane::app {
namespace {

// The handler's only job is to wake the waiting task: a pipe is async-signal-safe.
int g_signal_pipe[2] = {-1, -1};  // written once before the handlers are installed
// Set by the handler: a stop has been requested (start-up looks at it between its stages).
volatile sig_atomic_t g_stop_requested = 0;
// SIGUSR1 (reopen the log files) and SIGHUP (reload) wake their own tasks, through their own
// pipes.
int g_reopen_pipe[2] = {-1, -1};  // written once before the handler is installed
int g_reload_pipe[2] = {-1, -1};  // likewise

extern "C" void OnReopenSignal(int sig) {
  const int saved = errno;
  const unsigned char b = 1;
  [[maybe_unused]] ssize_t n = ::write(sig == SIGHUP ? g_reload_pipe[1] : g_reopen_pipe[1], &b, 1);
  errno = saved;
}

// A pipe written by a handler that never blocks: a wake-up already pending stands for many.
void CatchInto(int sig, int (&fds)[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  struct sigaction ra {};
  ra.sa_handler = OnReopenSignal;
  sigemptyset(&ra.sa_mask);
  ra.sa_flags = SA_RESTART;
  ::sigaction(sig, &ra, nullptr);
}

extern "C" void OnSignal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  if (sig == SIGABRT && info != nullptr && info->si_pid == ::getpid()) {
    // abort() from inside (a failed assertion, std::terminate): a crash, not a stop request. Take
    // the default action so the process ends abnormally (with a core where configured); the
    // signal is blocked while this handler runs and is delivered as soon as it returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGABRT, &dfl, nullptr);
    ::raise(SIGABRT);
    errno = saved;
    return;
  }
  g_stop_requested = 1;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// Blocks until the handler reports a signal; false if the pipe failed.
bool NextSignal() {
  unsigned char b = 0;
  while (true) {
    const ssize_t n = ::read(g_signal_pipe[0], &b, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

void CatchStopSignals() {
  if (g_signal_pipe[0] >= 0 || ::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_sigaction = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_SIGINFO;
  for (int sig : {SIGINT, SIGTERM, SIGABRT}) ::sigaction(sig, &sa, nullptr);
  // SIGUSR1's and SIGHUP's defaults would end the process: a rotation's reopen or a reload sent
  // by habit must never stop the service.
  CatchInto(SIGUSR1, g_reopen_pipe);
  CatchInto(SIGHUP, g_reload_pipe);
  // Threads started before this point may have blocked nothing; make sure this one receives.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGABRT, SIGUSR1, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void ServeReloads(std::function<void(bool)> reload) {
  if (g_reload_pipe[0] < 0) return;
  std::thread([reload = std::move(reload)] {
    unsigned char buf[64];
    while (true) {
      pollfd p{g_reload_pipe[0], POLLIN, 0};
      const int r = ::poll(&p, 1, 500);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        reload(false);
        continue;
      }
      const ssize_t n = ::read(g_reload_pipe[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      reload(true);
    }
  }).detach();
}

void ServeReopens(std::function<void()> reopen) {
  if (g_reopen_pipe[0] < 0) return;
  std::thread([reopen = std::move(reopen)] {
    unsigned char buf[64];
    while (true) {
      const ssize_t n = ::read(g_reopen_pipe[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      reopen();
    }
  }).detach();
}

bool StopRequested() { return g_stop_requested != 0; }

void GracefulDown() {
  CatchStopSignals();
  if (g_signal_pipe[0] < 0) return;
  (void)NextSignal();
}

void ExitOnNextSignal(std::function<void()> last_words) {
  if (g_signal_pipe[0] < 0) return;
  std::thread([last_words = std::move(last_words)] {
    if (!NextSignal()) return;
    if (last_words) last_words();
    std::_Exit(0);
  }).detach();
}

}  // namespace veltrane::app
