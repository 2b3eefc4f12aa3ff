// Token refresh after start-up and the attachment upload with one retry after a refresh.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cargate/cargate.hpp"
#include "config/runtime_settings.hpp"
#include "oauth/oauth.hpp"

namespace vornik::wirelet {
struct WireletConfig;
}

namespace vornik::pilotdeck {

// A new access token for the run, or absent (no OAuth settings, a token the caller gave,
// or nothing came back). Never swaps a caller's token for the saved login. Errors of the
// saved login's forced refresh pass on.
std::optional<std::string> try_refresh_token(RuntimeDefaults& cfg, oauth::LoginService& login);

// Stores a refreshed token where the rest of the run reads it: the settings and the
// client's connection settings. The query settings keep the token they had.
void store_refreshed_token(RuntimeDefaults& cfg, wirelet::WireletConfig& client_config, const std::string& token);

using UploadFunction = std::function<boost::asio::awaitable<std::vector<cargate::AttachmentRecord>>(
    boost::asio::thread_pool&, cargate::UploadSettings, std::vector<cargate::LocalAttachment>)>;

struct UploadRetryContext {
  boost::asio::thread_pool* pool = nullptr;
  RuntimeDefaults* cfg = nullptr;
  wirelet::WireletConfig* client_config = nullptr;
  oauth::LoginService* login = nullptr;
  UploadFunction upload;  // empty: cargate::upload_attachments
};

// Uploads the attachments; after an authentication-like failure refreshes the token once,
// stores it and uploads the whole list once more. Other failures, a refresh that gives
// nothing and the second upload's failure pass on.
boost::asio::awaitable<std::vector<cargate::AttachmentRecord>> upload_attachments_with_auth_retry(
    const UploadRetryContext& context, std::string thread_id, std::vector<cargate::LocalAttachment> attachments,
    bool debug);

}  // namespace vornik::pilotdeck
