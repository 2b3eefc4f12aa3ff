/*
 * Reads the --config value into a JSON object and takes its "defaultToken" entry as the run's
 * token. parse_config_payload tries strict JSON with a depth limit and, only when that parse
 * fails, a loose key:value reader built on split_top_level_pairs and strip_wrapping_quotes.
 * resolve_configured_token searches the object at any depth for the entry. It turns a token
 * object, which may itself be JSON text, into OAuthTokens and checks it against the run's login
 * settings. It then keeps the token, refreshes it through the login service, or drops it, and when
 * allowed saves the result as the saved login.
 */
#include "config/payload.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <common/ascii.hpp>
#include <common/json_text.hpp>

#include "platform/env.hpp"
#include "config/errors.hpp"

namespace vornik::pilotdeck {
namespace {

const char* const kInvalidConfigSummary = "Invalid --config JSON.";

// The reader's message without the part that quotes the input back (it may hold a token).
std::string safe_parse_error_text(const nlohmann::json::exception& e) {
  // A number too large for a double is an out_of_range error, not a parse_error.
  if (dynamic_cast<const nlohmann::json::out_of_range*>(&e)) return "number out of range";
  std::string text = e.what();
  // Drops the "[json.exception.…] " prefix, then everything from "; last read:" on:
  // "[json.exception.x] syntax error; last read: 'abc'" leaves "syntax error".
  if (text.starts_with("[json.exception.")) {
    size_t close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  size_t quoted = text.find("; last read:");
  if (quoted != std::string::npos) text.erase(quoted);
  return text;
}

std::optional<Json> find_value(const Json& payload, std::string_view target_key, int depth) {
  // Below MAX_JSON_DEPTH levels nothing is found on this branch, while shallower branches go on
  // being searched.
  if (depth > MAX_JSON_DEPTH) return std::nullopt;
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) {
      // Within one object each key is tested before its value is searched, so a nested match under
      // an earlier key wins over a direct match under a later key.
      if (key == target_key) {
        // A null match ends the search of this object with nothing, so its later keys are not
        // tried; the enclosing levels still go on to their next items.
        if (value.is_null()) return std::nullopt;
        return value;
      }
      if (auto found = find_value(value, target_key, depth + 1)) return found;
    }
  } else if (payload.is_array()) {
    for (const auto& item : payload) {
      if (auto found = find_value(item, target_key, depth + 1)) return found;
    }
  }
  return std::nullopt;
}

double expires_in_of(const Json& payload) {
  constexpr double fallback = 3600;
  const Json value = payload.contains("expiresIn") ? payload["expiresIn"] : Json();
  // A missing value, or one is_falsy rejects, gets 3600 seconds; true gives 1.
  if (is_falsy(value)) return fallback;
  if (value.is_boolean()) return 1;
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) return fallback;
    // Fractions are cut toward zero: 90.7 gives 90, and -2.5 gives -2.
    return std::trunc(d);
  }
  if (value.is_string()) {
    std::string text = trim(value.get<std::string>());
    // A string may hold only an optional sign and then digits: " 120 " gives 120 and "-5" gives
    // -5, while "12a", "1.5", "" or a lone "+" give 3600.
    size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (i == text.size()) return fallback;
    for (size_t k = i; k < text.size(); ++k) {
      if (text[k] < '0' || text[k] > '9') return fallback;
    }
    return std::strtod(text.c_str(), nullptr);
  }
  return fallback;
}

double saved_at_of(const Json& payload) {
  Json value = payload.contains("saved_at") ? payload["saved_at"] : Json();
  // "savedAt" is read only when "saved_at" is missing or rejected by is_falsy.
  if (is_falsy(value)) value = payload.contains("savedAt") ? payload["savedAt"] : Json();
  if (is_falsy(value)) return 0.0;
  if (value.is_boolean()) return 1.0;
  // Unlike expires_in_of, numbers are kept with their fraction.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    std::string text = trim(value.get<std::string>());
    // A string must parse to its end: "1700.5" gives 1700.5 and "12abc" gives 0; any x or X is
    // refused, so strtod's hexadecimal form is never taken.
    if (text.empty() || text.find_first_of("xX") != std::string::npos) return 0.0;
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return 0.0;
    return d;
  }
  return 0.0;
}

}  // namespace

std::optional<Json> parse_config_payload(const std::optional<std::string>& raw_config) {
  std::optional<std::string> raw_text = clean_optional_str(raw_config);
  // A value that clean_optional_str gives back absent means there is no --config at all.
  if (!raw_text) return std::nullopt;

  Json payload;
  try {
    // The depth callback throws CliInvocationError, which is not a json exception, so it escapes
    // the catch below and the loose reader is never tried for it.
    payload = Json::parse(*raw_text, [](int depth, Json::parse_event_t, Json&) {
      if (depth > MAX_JSON_DEPTH) {
        throw CliInvocationError("config", kInvalidConfigSummary, "Pass a JSON object nested less deeply.",
                                 "nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
      }
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    // Tried only when strict parsing fails: {harbrook_account:123} becomes
    // {"harbrook_account":"123"}, with the value kept as a string.
    if (auto loose = parse_loose_config_payload(*raw_text)) return loose;
    throw CliInvocationError(
        "config", kInvalidConfigSummary,
        "Pass a valid JSON object, for example --config '{\"harbrook_account\":\"123\"}' or use a "
        "PowerShell-friendly object like --config \"{harbrook_account:123}\".",
        safe_parse_error_text(e));
  }
  // Valid JSON that is not an object, such as [1] or "x", is refused without trying the loose
  // reader.
  if (!payload.is_object()) {
    throw CliInvocationError("config", kInvalidConfigSummary,
                             "Pass a JSON object instead of an array, string, or number.");
  }
  return payload;
}

std::optional<Json> parse_loose_config_payload(std::string_view raw_text) {
  std::string text = trim(raw_text);
  if (text.empty()) return std::nullopt;
  // Outer braces are optional, and "{}" or "{ }" gives an empty object.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = trim(std::string_view(text).substr(1, text.size() - 2));
    if (text.empty()) return Json::object();
  }
  // Text with neither ':' nor '=' is not read as pairs; the caller then reports invalid JSON.
  if (text.find_first_of(":=") == std::string::npos) return std::nullopt;

  Json parsed = Json::object();
  for (const std::string& pair : split_top_level_pairs(text)) {
    // ':' is searched for first across the whole pair, so "a=b:c" gives key "a=b" and value "c".
    size_t at = pair.find(':');
    if (at == std::string::npos) at = pair.find('=');
    // A single pair without a separator makes the whole text unreadable as loose pairs.
    if (at == std::string::npos) return std::nullopt;
    std::string key = strip_wrapping_quotes(trim(std::string_view(pair).substr(0, at)));
    std::string value = strip_wrapping_quotes(trim(std::string_view(pair).substr(at + 1)));
    if (key.empty()) return std::nullopt;
    // Only these words get a JSON type, in any case ("True" gives true, "None" gives null);
    // numbers and all other values stay strings, and a repeated key keeps its last value.
    const std::string lowered = ascii::lower(value);
    if (lowered == "true") {
      parsed[key] = true;
    } else if (lowered == "false") {
      parsed[key] = false;
    } else if (lowered == "null" || lowered == "none") {
      parsed[key] = nullptr;
    } else {
      parsed[key] = value;
    }
  }
  return parsed;
}

std::vector<std::string> split_top_level_pairs(std::string_view text) {
  std::vector<std::string> parts;
  std::string current;
  char quote_char = 0;
  auto close_segment = [&] {
    std::string segment = trim(current);
    // Blank segments are dropped: "a:1,,b:2" gives two pairs.
    if (!segment.empty()) parts.push_back(std::move(segment));
    current.clear();
  };
  for (char c : text) {
    // A quote opens a run that only the same quote character closes, so a comma inside "a,b" or
    // 'a,b' stays in the segment, and the quotes are kept for strip_wrapping_quotes; an unclosed
    // quote keeps every later comma.
    if (c == '"' || c == '\'') {
      if (quote_char == 0) {
        quote_char = c;
      } else if (quote_char == c) {
        quote_char = 0;
      }
      current += c;
    } else if (c == ',' && quote_char == 0) {
      close_segment();
    } else {
      current += c;
    }
  }
  close_segment();
  return parts;
}

std::string strip_wrapping_quotes(std::string_view value) {
  // Only a matching pair is removed: "'x'" gives x, while "'x\"" and a lone quote stay as they
  // are.
  if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'')) {
    return std::string(value.substr(1, value.size() - 2));
  }
  return std::string(value);
}

std::optional<Json> find_config_value(const Json& payload, std::string_view target_key) {
  return find_value(payload, target_key, 0);
}

Json parse_configured_token_payload(const Json& raw_value) {
  // Non-strings pass through untouched, for the caller to test as objects.
  if (!raw_value.is_string()) return raw_value;
  std::string stripped = trim(raw_value.get_ref<const std::string&>());
  // Only text wrapped in braces is tried as JSON; a plain token string comes back unchanged.
  if (stripped.empty() || stripped.front() != '{' || stripped.back() != '}') return raw_value;
  try {
    return Json::parse(stripped, [](int depth, Json::parse_event_t, Json&) {
      // Too-deep text throws length_error, which is caught below, so nesting that is too deep
      // falls back to the original string just as malformed text does.
      if (depth > MAX_JSON_DEPTH) throw std::length_error("too deep");
      return true;
    });
  } catch (const nlohmann::json::exception&) {
    return raw_value;
  } catch (const std::length_error&) {
    return raw_value;
  }
}

std::optional<oauth::OAuthTokens> configured_tokens_from_payload(const Json& raw_value, oauth::LoginService& login,
                                                                 const std::string& oauth_base_url,
                                                                 const std::string& client_id) {
  Json payload = parse_configured_token_payload(raw_value);
  if (!payload.is_object()) return std::nullopt;
  auto member = [&payload](const char* key) { return payload.contains(key) ? payload[key] : Json(); };
  std::optional<std::string> access_token = clean_optional_str(member("accessToken"));
  std::optional<std::string> refresh_token = clean_optional_str(member("refreshToken"));
  // After clean_optional_str, at least one of accessToken and refreshToken must be present; an
  // object with neither is not a token object.
  if (!access_token && !refresh_token) return std::nullopt;

  oauth::OAuthTokens tokens;
  tokens.access_token = access_token.value_or("");
  tokens.refresh_token = refresh_token.value_or("");
  tokens.expires_in = expires_in_of(payload);
  tokens.saved_at = saved_at_of(payload);
  Json base = member("oauth_base_url");
  // The object's own oauth_base_url wins when present, and either way the value goes through
  // resolve_oauth_base_url.
  tokens.oauth_base_url = login.resolve_oauth_base_url(is_falsy(base) ? oauth_base_url : json_text::text_form(base));
  Json client = member("client_id");
  std::string client_text = trim(is_falsy(client) ? client_id : json_text::text_form(client));
  // A client_id that is blank after trimming falls back to the run's.
  tokens.client_id = client_text.empty() ? client_id : client_text;
  return tokens;
}

std::optional<ConfiguredToken> resolve_configured_token(const std::optional<Json>& config_payload,
                                                        oauth::LoginService& login,
                                                        const std::string& oauth_base_url,
                                                        const std::string& client_id,
                                                        const std::function<bool()>& may_replace_saved_login) {
  // An absent callback means saving is allowed; the callback is asked only at the points where a
  // save is being considered.
  const auto save_as_login = [&] { return !may_replace_saved_login || may_replace_saved_login(); };
  if (!config_payload) return std::nullopt;
  std::optional<Json> default_token = find_config_value(*config_payload, "defaultToken");
  if (!default_token) return std::nullopt;

  std::optional<oauth::OAuthTokens> tokens =
      configured_tokens_from_payload(*default_token, login, oauth_base_url, client_id);
  if (!tokens) {
    // A defaultToken that is not a token object is used as plain token text with no object, when
    // clean_optional_str gives any.
    auto text = clean_optional_str(*default_token);
    if (!text) return std::nullopt;
    return ConfiguredToken{*text, std::nullopt};
  }
  // A token object made for another login service or client is dropped altogether, not used as
  // plain text.
  if (tokens->oauth_base_url != oauth_base_url || tokens->client_id != client_id) return std::nullopt;
  if (login.token_is_still_valid(*tokens)) {
    // A still-valid object that carries only a refresh token gives nothing, and no refresh is
    // tried.
    if (tokens->access_token.empty()) return std::nullopt;
    // With a refresh token of its own the object becomes the saved login, so a later
    // refresh (this run's or the next one's) starts from it.
    const bool saved = !tokens->refresh_token.empty() && save_as_login();
    // A failure of save_tokens is not caught here and leaves this function.
    if (saved) login.save_tokens(*tokens);
    return ConfiguredToken{tokens->access_token, tokens, saved};
  }
  if (tokens->refresh_token.empty()) return std::nullopt;
  oauth::OAuthTokens refreshed;
  try {
    // Any std::exception from the renewal makes the configured token absent rather than an error.
    refreshed = login.refresh_tokens(oauth_base_url, client_id, tokens->refresh_token);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (refreshed.access_token.empty()) return std::nullopt;
  // A renewal that sends no new refresh token keeps the old one, so the record can still be
  // refreshed later.
  if (refreshed.refresh_token.empty()) refreshed.refresh_token = tokens->refresh_token;
  // The service may have rotated the refresh token: the old one is spent.
  const bool saved = save_as_login();
  // No refresh-token check is needed here because the expired path already required one; a save
  // failure again leaves this function.
  if (saved) login.save_tokens(refreshed);
  return ConfiguredToken{refreshed.access_token, refreshed, saved};
}

}  // namespace vornik::pilotdeck
