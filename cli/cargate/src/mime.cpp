// MIME type guessing by file extension.
//
// The table follows the defaults that Python's mimetypes module ships, plus the
// Office Open XML types, which attachments often are. Extensions match without
// regard to letter case.
#include <cargate/cargate.hpp>

#include <string_view>
#include <tuple>
#include <unordered_map>

#include <common/ascii.hpp>

namespace vornik::cargate {
namespace {

// Shorthands that stand for an archive with a compression suffix.
const std::unordered_map<std::string_view, std::string_view>& suffix_map() {
  // Built once, on the first call; a function-local static is initialised only once even when
  // threads race. Each shorthand maps to its long form, so ".tgz" becomes ".tar.gz" before the
  // lookup.
  static const std::unordered_map<std::string_view, std::string_view> m = {
      {".svgz", ".svg.gz"}, {".tgz", ".tar.gz"},   {".taz", ".tar.gz"},
      {".tz", ".tar.gz"},   {".tbz2", ".tar.bz2"}, {".txz", ".tar.xz"},
  };
  return m;
}

// Takes an extension that is already lower-cased, so the callers lower it first. For example, ".Z"
// arrives as ".z" and matches here.
bool is_compression_suffix(std::string_view ext) {
  return ext == ".gz" || ext == ".z" || ext == ".bz2" || ext == ".xz" || ext == ".br";
}

// Keys are lower-case and begin with the dot, the form split_ext gives and guess_type lowers, so
// ".JPG" finds ".jpg". Values view string literals, and guess_type copies them into the string it
// returns.
const std::unordered_map<std::string_view, std::string_view>& types_map() {
  static const std::unordered_map<std::string_view, std::string_view> m = {
      {".js", "application/javascript"},
      {".mjs", "application/javascript"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".doc", "application/msword"},
      {".dot", "application/msword"},
      {".bin", "application/octet-stream"},
      {".a", "application/octet-stream"},
      {".dll", "application/octet-stream"},
      {".exe", "application/octet-stream"},
      {".o", "application/octet-stream"},
      {".obj", "application/octet-stream"},
      {".so", "application/octet-stream"},
      {".pdf", "application/pdf"},
      {".ps", "application/postscript"},
      {".ai", "application/postscript"},
      {".eps", "application/postscript"},
      {".m3u", "application/vnd.apple.mpegurl"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".xls", "application/vnd.ms-excel"},
      {".xlb", "application/vnd.ms-excel"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pps", "application/vnd.ms-powerpoint"},
      {".pot", "application/vnd.ms-powerpoint"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".wasm", "application/wasm"},
      {".csh", "application/x-csh"},
      {".dvi", "application/x-dvi"},
      {".gtar", "application/x-gtar"},
      {".h5", "application/x-hdf5"},
      {".hdf", "application/x-hdf"},
      {".latex", "application/x-latex"},
      {".nc", "application/x-netcdf"},
      {".cdf", "application/x-netcdf"},
      {".p12", "application/x-pkcs12"},
      {".pfx", "application/x-pkcs12"},
      {".pyc", "application/x-python-code"},
      {".sh", "application/x-sh"},
      {".swf", "application/x-shockwave-flash"},
      {".tar", "application/x-tar"},
      {".tcl", "application/x-tcl"},
      {".tex", "application/x-tex"},
      {".texi", "application/x-texinfo"},
      {".texinfo", "application/x-texinfo"},
      {".xsl", "application/xml"},
      {".rdf", "application/xml"},
      {".wsdl", "application/xml"},
      {".zip", "application/zip"},
      {".3gp", "audio/3gpp"},
      {".aac", "audio/aac"},
      {".au", "audio/basic"},
      {".snd", "audio/basic"},
      {".mp3", "audio/mpeg"},
      {".mp2", "audio/mpeg"},
      {".opus", "audio/opus"},
      {".aif", "audio/x-aiff"},
      {".aiff", "audio/x-aiff"},
      {".wav", "audio/x-wav"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".gif", "image/gif"},
      {".heic", "image/heic"},
      {".heif", "image/heif"},
      {".jpg", "image/jpeg"},
      {".jpe", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".pbm", "image/x-portable-bitmap"},
      {".pgm", "image/x-portable-graymap"},
      {".pnm", "image/x-portable-anymap"},
      {".ppm", "image/x-portable-pixmap"},
      {".eml", "message/rfc822"},
      {".mht", "message/rfc822"},
      {".mhtml", "message/rfc822"},
      {".css", "text/css"},
      {".csv", "text/csv"},
      {".html", "text/html"},
      {".htm", "text/html"},
      {".md", "text/markdown"},
      {".markdown", "text/markdown"},
      {".txt", "text/plain"},
      {".bat", "text/plain"},
      {".c", "text/plain"},
      {".h", "text/plain"},
      {".ksh", "text/plain"},
      {".pl", "text/plain"},
      {".srt", "text/plain"},
      {".rtx", "text/richtext"},
      {".tsv", "text/tab-separated-values"},
      {".vtt", "text/vtt"},
      {".py", "text/x-python"},
      {".sgm", "text/x-sgml"},
      {".sgml", "text/x-sgml"},
      {".vcf", "text/x-vcard"},
      {".xml", "text/xml"},
      {".mp4", "video/mp4"},
      {".mpeg", "video/mpeg"},
      {".mpg", "video/mpeg"},
      {".mpe", "video/mpeg"},
      {".mov", "video/quicktime"},
      {".qt", "video/quicktime"},
      {".webm", "video/webm"},
      {".avi", "video/x-msvideo"},
  };
  return m;
}

// Splits "name.ext" into ("name", ".ext"); a name's leading dots start no extension.
std::pair<std::string, std::string> split_ext(const std::string& name) {
  // The last dot decides, so only the outermost extension comes off: "a.tar.gz" gives ("a.tar",
  // ".gz"). A trailing dot gives the extension ".", which no table holds.
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  auto first_non_dot = name.find_first_not_of('.');
  // A dot that comes before the first other character counts as a leading dot. ".bashrc" has its
  // dot at 0 and its first other character at 1, so it has no extension, and "..." has no other
  // character at all. ".x.txt" has its dot at 2 and its first other character at 1, so it keeps
  // ".txt".
  if (first_non_dot == std::string::npos || dot < first_non_dot) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

// Only the file name is looked at, and a path that ends in a separator has an empty name, which
// gives "file". For "Photo.TGZ": ".tgz" expands, so the name becomes "Photo.tar.gz". That splits
// to ".gz", which is dropped, leaving "Photo.tar", and ".tar" gives "application/x-tar".
std::string guess_type(const std::filesystem::path& local_path) {
  auto [base, ext] = split_ext(local_path.filename().string());
  // Loops while the new extension is again a shorthand. Every expansion in the table ends in a
  // compression suffix that is not itself a key, so the second lookup fails and the loop stops.
  for (auto it = suffix_map().find(ascii::lower(ext)); it != suffix_map().end(); it = suffix_map().find(ascii::lower(ext)))
    std::tie(base, ext) = split_ext(base + std::string(it->second));
  // One compression suffix comes off. "a.gz" leaves "a", which has no extension and gives "file".
  // "a.gz.gz" leaves ".gz", which is not in the types table.
  if (is_compression_suffix(ascii::lower(ext))) std::tie(base, ext) = split_ext(base);
  auto found = types_map().find(ascii::lower(ext));
  // An unknown extension gives the literal "file", not a MIME type, and callers receive that word
  // as is.
  if (found == types_map().end()) return "file";
  return std::string(found->second);
}

}  // namespace vornik::cargate
