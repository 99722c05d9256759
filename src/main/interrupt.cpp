#include "main/interrupt.hpp"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

namespace tapvane {

namespace {

// Process-private, initial value 0; posting it is all a signal handler may safely do here.
sem_t interrupt_posts;
std::atomic<bool> installed{false};

void on_sigint(int) {
  sem_post(&interrupt_posts);
}

void interrupt_thread(LoopSender sender) {
  for (;;) {
    if (sem_wait(&interrupt_posts) != 0) {
      continue;  // interrupted by a signal: wait again
    }
    // The main loop may be gone already; a failed send changes nothing.
    sender.send(LoopMessage::of(MessageKind::Quit));
  }
}

}  // namespace

Result<void> install_interrupt_handling(LoopSender sender) {
  if (installed.exchange(true)) {
    return fail(Error::signal("the SIGINT handler is already installed in this process"));
  }
  if (sem_init(&interrupt_posts, 0, 0) != 0) {
    return fail(Error::signal("cannot create the SIGINT semaphore: " + Error::io(errno).message()));
  }
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, nullptr) != 0) {
    return fail(Error::signal("cannot install the SIGINT action: " + Error::io(errno).message()));
  }
  try {
    std::thread(interrupt_thread, std::move(sender)).detach();
  } catch (const std::system_error& e) {
    return fail(
        Error::signal("cannot start the SIGINT thread: " + Error::io(e.code().value()).message()));
  }
  return {};
}

}  // namespace tapvane
