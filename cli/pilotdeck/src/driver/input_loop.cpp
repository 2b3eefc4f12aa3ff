// The driver's side of the shell's input loop: its run state, seen through the shell's view.
#include "driver/input_loop.hpp"

#include "shell/input_loop.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

asio::awaitable<void> input_loop(std::shared_ptr<RunState> state) {
  RunState& s = *state;
  WireletShellClient client(*s.client);
  std::weak_ptr<RunState> weak = state;
  InputLoopState view{
      .stop_event = s.stop_event,
      .prompt_ready_event = s.prompt_ready_event,
      .query_complete_event = s.query_complete_event,
      .turn_in_progress = s.turn_in_progress,
      .pending_attachments = s.pending_attachments,
      .shell_input = s.shell_input.get(),
      .cfg = s.cfg,
      .client = client,
      .renderer = *s.renderer,
      .console = s.console,
      .memlog = *s.memlog,
      .hide_session_details = s.hide_session_details,
      .show_shell_banner = s.show_shell_banner,
      .use_prompt_shell = s.use_prompt_shell,
      .debug = s.args.debug,
      .system_prompt = s.args.system_prompt,
      .workers = *s.pool,
      .begin_reconnect = [weak](bool expect_history) {
        if (auto st = weak.lock()) st->begin_reconnect(expect_history);
      },
      .handle_sigint = [weak] {
        if (auto st = weak.lock()) st->handle_sigint();
      },
      .build_query_attachments = [weak]() -> asio::awaitable<Json> {
        auto st = weak.lock();
        if (!st) co_return Json::array();
        auto op = st->build_query_attachments();
        std::vector<cargate::AttachmentRecord> records = co_await std::move(op);
        co_return Json(std::move(records));
      },
      .upgrade = {},
      .choose_session = {},
      .plain_ask = {},
      .plain_reader = {},
  };
  auto loop = shell_input_loop(view);
  co_await std::move(loop);
}

}  // namespace vornik::pilotdeck
