// One agent turn: the queued attachments uploaded (with one token refresh), the query sent,
// and the wait for its end. The one-shot road, the shell and the older loop all send through it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cargate/cargate.hpp"
#include "common/async.hpp"
#include "config/credentials.hpp"
#include "config/runtime_settings.hpp"
#include "console/console.hpp"
#include "driver/connection.hpp"
#include "driver/run_context.hpp"
#include "driver/turn_tracker.hpp"
#include "renderer/renderer.hpp"
#include "wirelet/wirelet.hpp"

namespace vornik::pilotdeck {

using UploadFunction = std::function<boost::asio::awaitable<std::vector<cargate::AttachmentRecord>>(
    boost::asio::thread_pool&, cargate::UploadSettings, std::vector<cargate::LocalAttachment>)>;

// Uploads the attachments; after an authentication-like failure refreshes the run's token
// once and uploads the whole list once more. Other failures, a refresh that gives nothing
// and the second upload's failure pass on. With `debug`, the upload's debug lines go to
// `debug_sink` (nowhere when empty).
boost::asio::awaitable<std::vector<cargate::AttachmentRecord>> upload_attachments_with_auth_retry(
    UploadFunction upload, boost::asio::thread_pool& workers, Credentials& credentials, const RuntimeDefaults& cfg,
    std::string thread_id, std::vector<cargate::LocalAttachment> attachments, bool debug,
    cargate::DebugSink debug_sink = {});

// How the one-shot road waits.
struct OneShotWait {
  double timeout_seconds = 0.0;
  double idle_finish_seconds = 0.0;
  bool allow_idle_finish = false;
};

// What the turns of a run share: the running turn, the attachments queued for the next query
// and how they go up.
struct TurnState {
  explicit TurnState(boost::asio::any_io_executor executor) : tracker(std::move(executor)) {}
  TurnTracker tracker;
  std::vector<cargate::LocalAttachment> attachments;
  UploadFunction upload;  // empty: cargate::upload_attachments
};

class Turn {
 public:
  struct Parts {
    const RunContext& run;
    // Sends the query; a line waits here while a reconnect is under way.
    AgentConnection& connection;
    TurnState& state;
    std::optional<std::string> system_prompt;
  };
  explicit Turn(Parts parts) : p_(std::move(parts)) {}
  virtual ~Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  boost::asio::awaitable<TurnEnd> run_one_shot(std::string query, OneShotWait wait);
  // Waits until the turn ends or the session stops.
  boost::asio::awaitable<TurnEnd> run_interactive(std::string query);

 private:
  // Absent once the query is sent; else why it was not (see
  // AgentConnection::send_when_settled; an upload failure is reported). Failures of the send
  // pass on.
  boost::asio::awaitable<std::optional<TurnEnd>> send(std::string text, double deadline);
  // The query with the queued attachments uploaded, once the connection has settled.
  boost::asio::awaitable<std::variant<AgentQuery, TurnEnd>> compose(std::string text);
  boost::asio::awaitable<std::vector<cargate::AttachmentRecord>> upload_queued();
  TurnEnd ended() const;

 protected:
  // Markup the upload lines add after the attachment count; none here.
  virtual std::string upload_note(const std::string& thread_id) const;
  // Just before the query goes out: the renderer forgets the previous turn's output state.
  virtual void begin_output();

  Parts p_;
};

}  // namespace vornik::pilotdeck
