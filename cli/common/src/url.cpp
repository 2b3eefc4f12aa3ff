// Boost.URL is compiled here, from its sources, rather than linked: the packaged library is
// built without position-independent code and cannot go into a shared library.
#include <boost/url/src.hpp>

#include <common/ascii.hpp>
#include <common/net/url.hpp>

#include <charconv>

namespace vornik::net {
namespace {

namespace urls = boost::urls;

// The closing return covers a value outside the four listed kinds.
std::string kind_text(UrlError::Kind kind, const std::string& scheme) {
  switch (kind) {
    case UrlError::Kind::not_a_url:
      return "the address is not a valid URL";
    case UrlError::Kind::scheme:
      return "the address has the unsupported scheme \"" + scheme + "\"";
    case UrlError::Kind::no_host:
      return "the address names no host";
    case UrlError::Kind::bad_port:
      return "the address names no valid port";
  }
  return "the address cannot be used";
}

bool valid_port(std::string_view port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be digits and fit 1..65535 in at most five characters: "0080" passes as
  // 80, while "", "0", "65536" and "8x" fail.
  return ec == std::errc() && end == port.data() + port.size() && port.size() <= 5 && value >= 1 && value <= 65535;
}

bool scheme_is(std::string_view scheme, std::string_view wanted) { return ascii::lower(scheme) == wanted; }

}  // namespace

UrlError::UrlError(Kind kind, std::string scheme)
    : std::invalid_argument(kind_text(kind, scheme)), kind_(kind), scheme_(std::move(scheme)) {}

Url parse_url(std::string_view url, std::string_view plain, std::string_view secure) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) throw UrlError(UrlError::Kind::not_a_url, "");
  const auto& u = *parsed;
  Url out;
  // Schemes match case-insensitively, and the secure scheme is checked first.
  if (scheme_is(u.scheme(), secure))
    out.secure = true;
  else if (!scheme_is(u.scheme(), plain))
    throw UrlError(UrlError::Kind::scheme, std::string(u.scheme()));
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      out.host = u.host_ipv4_address().to_string();
      out.host_is_ip = true;
      break;
    case urls::host_type::ipv6:
      out.host = u.host_ipv6_address().to_string();
      out.host_is_ip = true;
      break;
    case urls::host_type::name:
      out.host = u.host_name();
      break;
    default:
      break;
  }
  if (out.host.empty()) throw UrlError(UrlError::Kind::no_host, "");
  out.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (out.secure ? "443" : "80");
  if (!valid_port(out.port)) throw UrlError(UrlError::Kind::bad_port, "");
  out.host_header = std::string(u.encoded_host_and_port());
  out.target = std::string(u.encoded_target());
  if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
  out.has_user_info = u.has_userinfo();
  return out;
}

namespace {

// Where the user-info part lies: [start, at) before the "@" of the authority. Found on the
// text, not on a parse: an address that does not parse is still printed in the error that
// says so.
struct UserInfo {
  std::size_t start = 0;
  std::size_t at = std::string_view::npos;
};

UserInfo find_user_info(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  UserInfo info;
  info.start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", info.start), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  // An "@" found before start lies outside the authority and is ignored.
  if (at != std::string_view::npos && at >= info.start) info.at = at;
  return info;
}

}  // namespace

std::string mask_user_info(std::string_view url) {
  const UserInfo info = find_user_info(url);
  if (info.at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, info.start));
  out += "***";
  out += url.substr(info.at);
  return out;
}

std::string user_info(std::string_view url) {
  const UserInfo info = find_user_info(url);
  if (info.at == std::string_view::npos) return {};
  return std::string(url.substr(info.start, info.at - info.start));
}

// The password is whatever follows the first colon, percent-decoded: "u:p%40ss" yields "p@ss".
// User info with no colon yields "".
std::string user_info_password(std::string_view url) {
  const std::string info = user_info(url);
  const std::size_t colon = info.find(':');
  if (colon == std::string::npos) return {};
  const std::string_view password = std::string_view(info).substr(colon + 1);
  // A password with a stray "%" is masked as written.
  const auto encoded = urls::make_pct_string_view(password);
  return encoded ? encoded->decode() : std::string(password);
}

std::string url_escape(std::string_view value) { return urls::encode(value, urls::unreserved_chars); }

// Same as url_escape, except that a space becomes "+".
std::string form_encode(std::string_view value) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return urls::encode(value, urls::unreserved_chars, opts);
}

// Unlike url_escape, "~" is percent-encoded here as well.
std::string path_segment_encode(std::string_view value) {
  return urls::encode(value, urls::unreserved_chars - urls::grammar::lut_chars('~'));
}

}  // namespace vornik::net
