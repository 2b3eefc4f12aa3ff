/*
 * Builds the run's shared objects in member declaration order: the console (given or built on the
 * output), the renderer drawing on it, the two worker pools and the stop event.
 */
#include "driver/run_context.hpp"

#include <pthread.h>
#include <signal.h>

#include "platform/console_io.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

std::unique_ptr<asio::thread_pool> make_worker_pool() {
  // Threads inherit the creating thread's signal mask.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  auto pool = std::make_unique<asio::thread_pool>(1);
  // The old mask is restored at once, so only the pool's thread keeps SIGINT blocked and the
  // calling thread still takes Ctrl+C.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return pool;
}

namespace {

std::shared_ptr<renderer::StreamRenderer> make_renderer(std::shared_ptr<console::Console> console,
                                                        renderer::StreamRendererOptions look) {
  look.console = std::move(console);
  return std::make_shared<renderer::StreamRenderer>(std::move(look));
}

}  // namespace

// stop_ is built from executor before the public executor member moves from it, which the
// declaration order guarantees; the references then bind to the owned objects.
RunContext::RunContext(asio::any_io_executor executor, std::unique_ptr<asio::thread_pool> pool, Setup setup)
    : console_(setup.console ? std::move(setup.console)
                             : build_console(setup.look.plain_output, setup.caps, *setup.output)),
      renderer_(make_renderer(console_, std::move(setup.look))),
      workers_(pool ? std::move(pool) : make_worker_pool()),
      long_workers_(make_worker_pool()),
      stop_(executor),
      executor(std::move(executor)),
      console(*console_),
      renderer(*renderer_),
      workers(*workers_),
      long_workers(*long_workers_),
      stop(stop_),
      settings(std::move(setup.settings)),
      debug(setup.debug) {}

}  // namespace vornik::pilotdeck
