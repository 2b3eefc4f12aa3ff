// What every part of one run shares: where its output goes, the worker thread, the stop
// event and the run's settings. Its owner builds it once, after the settings are loaded, and
// keeps every object it names alive for as long as the parts given it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async.hpp"
#include "config/runtime_settings.hpp"
#include "console/console.hpp"
#include "renderer/renderer.hpp"

namespace vornik::pilotdeck {

struct RunContext {
  boost::asio::any_io_executor executor;
  console::Console& console;
  renderer::StreamRenderer& renderer;
  // Work that must not hold up the event loop (uploads, saved-session writes).
  boost::asio::thread_pool& workers;
  // Set once the session is to end; every loop of the run watches it.
  vornik::async::Event& stop;
  const RuntimeDefaults& settings;
  bool debug = false;
};

}  // namespace vornik::pilotdeck
