/*
 * Refreshes the run's access token and retries an attachment upload once after an
 * authentication-like failure. try_refresh_token keeps only a non-empty token from
 * refresh_run_token, and store_refreshed_token writes it into both the settings and the client's
 * connection settings. The upload builds its settings from the shared RuntimeDefaults and calls
 * the upload; on a matching failure it refreshes, stores and uploads the same attachment list once
 * more.
 */
#include "driver/token_refresh.hpp"

#include <exception>

#include "config/errors.hpp"
#include "wirelet/wirelet.hpp"

namespace vornik::pilotdeck {

std::optional<std::string> try_refresh_token(RuntimeDefaults& cfg, oauth::LoginService& login) {
  auto token = refresh_run_token(cfg, login);
  // An empty token counts as no refresh, so the caller rethrows the first failure instead of
  // retrying with a blank token.
  if (!token || token->empty()) return std::nullopt;
  return token;
}

void store_refreshed_token(RuntimeDefaults& cfg, wirelet::WireletConfig& client_config, const std::string& token) {
  cfg.token = token;
  client_config.user_token = token;
}

namespace {

std::string failure_text(const std::exception& e) {
  std::string text = e.what();
  // When what() is empty, the type name gives looks_like_auth_error something to match.
  return text.empty() ? std::string(typeid(e).name()) : text;
}

}  // namespace

boost::asio::awaitable<std::vector<cargate::AttachmentRecord>> upload_attachments_with_auth_retry(
    const UploadRetryContext& context, std::string thread_id, std::vector<cargate::LocalAttachment> attachments,
    bool debug) {
  UploadFunction upload = context.upload ? context.upload : UploadFunction(&cargate::upload_attachments);
  RuntimeDefaults& cfg = *context.cfg;

  cargate::UploadSettings settings;
  settings.base_url = cfg.file_api_url;
  settings.user_id = cfg.user_id;
  settings.thread_id = thread_id;
  settings.token = cfg.token;
  settings.debug = debug;

  std::exception_ptr first_error;
  bool retry = false;
  std::optional<std::string> new_token;
  try {
    auto first = upload(*context.pool, settings, attachments);
    co_return co_await std::move(first);
  } catch (const boost::system::system_error& e) {
    // Cancellation of the waiting coroutine rethrows at once: no refresh and no second upload.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    first_error = std::current_exception();
    retry = looks_like_auth_error(failure_text(e));
  } catch (const std::exception& e) {
    first_error = std::current_exception();
    retry = looks_like_auth_error(failure_text(e));
  }
  if (retry) new_token = try_refresh_token(cfg, *context.login);
  // Reached for a failure that is not auth-like (retry false), or for an auth-like one whose
  // refresh gave nothing; in both cases the first failure passes on.
  if (!new_token) std::rethrow_exception(first_error);

  store_refreshed_token(cfg, *context.client_config, *new_token);
  settings.token = *new_token;
  auto second = upload(*context.pool, settings, attachments);
  co_return co_await std::move(second);
}

}  // namespace vornik::pilotdeck
