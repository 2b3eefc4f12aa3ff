// What every part of one run shares: where its output goes, the worker threads, the stop
// event and the run's settings. It owns them all and is built once, after the settings are
// loaded; the parts given it hold references into it, so it outlives them.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async.hpp"
#include "config/runtime_settings.hpp"
#include "console/console.hpp"
#include "platform/terminal_caps.hpp"
#include "renderer/renderer.hpp"

namespace vornik::terminal {
class Output;
}

namespace vornik::pilotdeck {

// A pool of one thread for work that must not hold up the event loop, made with SIGINT
// blocked so that Ctrl+C always reaches the loop.
std::unique_ptr<boost::asio::thread_pool> make_worker_pool();

class RunContext {
 public:
  struct Setup {
    // The console is made on `output` for `caps`, unless one made elsewhere is given (tests
    // record what is printed).
    terminal::Output* output = nullptr;
    TerminalCaps caps = {};
    std::shared_ptr<console::Console> console = nullptr;
    // How the renderer draws; its console is the context's.
    renderer::StreamRendererOptions look = {};
    RuntimeDefaults settings = {};
    bool debug = false;
  };
  // `workers` is made before the settings are loaded, so that work can start beside the load.
  RunContext(boost::asio::any_io_executor executor, std::unique_ptr<boost::asio::thread_pool> workers, Setup setup);
  // The workers are joined first: what they run prints to the console.
  ~RunContext() {
    long_workers.join();
    workers.join();
  }
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  // For what keeps the console beyond a call (the frontend, the client's debug lines).
  std::shared_ptr<console::Console> shared_console() const { return console_; }

 private:
  std::shared_ptr<console::Console> console_;
  std::shared_ptr<renderer::StreamRenderer> renderer_;
  std::unique_ptr<boost::asio::thread_pool> workers_;
  std::unique_ptr<boost::asio::thread_pool> long_workers_;
  vornik::async::Event stop_;

 public:
  boost::asio::any_io_executor executor;
  console::Console& console;
  renderer::StreamRenderer& renderer;
  // Short work the session waits on: token refreshes, saved-session reads and writes, the
  // branch query.
  boost::asio::thread_pool& workers;
  // Work that may last minutes (uploads, the installer of /upgrade), kept apart so that the
  // short work never queues behind it.
  boost::asio::thread_pool& long_workers;
  // Set once the session is to end; every loop of the run watches it.
  vornik::async::Event& stop;
  // Only the owner changes them (the token leaves once the connection holds it).
  RuntimeDefaults settings;
  bool debug = false;
};

}  // namespace vornik::pilotdeck
