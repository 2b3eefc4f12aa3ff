// From a generated-file report to artifact jobs, and the name rules.
#include <cstdint>
#include <string>
#include <vector>

#include <common/ascii.hpp>

#include "spoolmark/spoolmark.hpp"
#include "text.hpp"

namespace vornik::spoolmark {
namespace {

constexpr std::size_t kMaxNameBytes = 255;  // NAME_MAX of common file systems
constexpr std::size_t kMaxFileNameChars = 120;

// Keeps letters, digits and "._-"; anything else, a stray byte included, becomes "_".
std::string replace_unsafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    // A stray byte decodes with length 1, so each one gives a single "_"; for example "a b"
    // followed by a stray byte becomes "a_b_".
    const char32_t c = detail::decode(s, i, len);
    if (c != detail::INVALID && (detail::is_alnum(c) || c == '.' || c == '_' || c == '-')) {
      out.append(s.substr(i, len));
    } else {
      out += '_';
    }
    i += len;
  }
  return out;
}

// A one-line label: every control character and stray byte becomes a blank, so a label
// can neither break the generated-file line nor steer the terminal.
std::string clean_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (std::size_t i = 0; i < label.size();) {
    std::size_t len;
    const char32_t c = detail::decode(label, i, len);
    if (c == detail::INVALID || detail::is_control(c)) out += ' ';
    else out.append(label.substr(i, len));
    i += len;
  }
  // Trimming after the substitution means a label made only of control characters ends up "",
  // which one() then replaces with the rule's default.
  return std::string(detail::trim(out));
}

// Appends the job for `data` unless it is empty. A label that is blank once cleaned takes
// the rule's default.
void one(std::vector<ArtifactJob>& jobs, std::string_view label, std::string data,
         std::string_view default_label) {
  // Empty data gives no job, so empty string content yields no file, and write_spoolmark then
  // creates no folder.
  if (data.empty()) return;
  std::string cleaned = clean_label(label);
  if (cleaned.empty()) cleaned = clean_label(default_label);
  jobs.push_back({std::move(cleaned), std::move(data)});
}

// A printable one-line rendering of any value.
std::string text_form(const Json& value) {
  // Strings come back raw and may hold invalid UTF-8. Every other value is dumped compactly with
  // the replace handler, so invalid UTF-8 inside it becomes U+FFFD instead of throwing.
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

[[noreturn]] void not_utf8() {
  throw SpoolmarkError("generated file content holds text that is not valid UTF-8");
}

// A two-space indented dump with the strict error handler, which throws Json::type_error on a
// string holding invalid UTF-8.
std::string json_text(const Json& value) { return value.dump(2, ' ', false); }

// The JSON text of `value`, else the JSON text of its text form.
std::string json_text_or_string(const Json& value) {
  try {
    return json_text(value);
  } catch (const Json::type_error&) {
  }
  // Second try: a non-string value with bad bytes, such as {"a": <bad bytes>}, is written as one
  // quoted JSON string of its compact form, with U+FFFD in place of the bad bytes. A string value
  // comes back with the same bytes, throws again and ends in not_utf8.
  try {
    return json_text(Json(text_form(value)));
  } catch (const Json::type_error&) {
    not_utf8();
  }
}

std::string csv_cell_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return {};
    case Json::value_t::string: return value.get<std::string>();
    // Booleans are spelled True and False, and null gives an empty cell, so a null member and a
    // missing member read the same.
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return value.dump();
    // Arrays and objects inside a cell become their compact JSON text.
    default: return text_form(value);
  }
}

void append_csv_cell(std::string& out, const std::string& cell) {
  // Only cells holding a comma, quote, CR or LF are quoted, and inside the quotes each quote is
  // doubled, so a"b becomes "a""b".
  if (cell.find_first_of(",\"\r\n") == std::string::npos) {
    out += cell;
    return;
  }
  out += '"';
  for (const char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// RFC 4180 text of an array of objects; the first object's members are the columns.
std::string csv_text(const Json& rows) {
  std::vector<std::string> columns;
  // Precondition: rows is a non-empty array whose first element is an object, as the csv branch
  // checks. That object's member order, which ordered_json keeps as inserted, fixes the column
  // order.
  for (const auto& [key, value] : rows.front().items()) columns.push_back(key);
  std::string out;
  auto end_record = [&out] { out += "\r\n"; };
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (c) out += ',';
    append_csv_cell(out, columns[c]);
  }
  end_record();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Json& row = rows[r];
    if (!row.is_object()) {
      throw SpoolmarkError("csv content: row " + std::to_string(r + 1) + " is not an object");
    }
    // A member that no column names aborts the whole file, while a missing member only leaves its
    // cell empty; rows are counted from 1 in the message.
    for (const auto& [key, value] : row.items()) {
      bool known = false;
      for (const auto& column : columns) known = known || column == key;
      if (!known) {
        throw SpoolmarkError("csv content: row " + std::to_string(r + 1) + " has the member \"" +
                             clean_label(key) + "\", which the first row lacks");
      }
    }
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c) out += ',';
      const auto it = row.find(columns[c]);
      if (it != row.end()) append_csv_cell(out, csv_cell_text(*it));
    }
    end_record();
  }
  return out;
}

}  // namespace

std::vector<ArtifactJob> file_monitor_to_artifact_jobs(std::string_view file_type,
                                                       std::string_view file_path,
                                                       const Json& content) {
  // Only lower-casing is applied, so "CSV" picks the csv rule but " csv" falls to the default
  // rule.
  const std::string key = file_type.empty() ? "file" : ascii::lower(file_type);
  const std::string path(detail::trim(file_path));
  std::vector<ArtifactJob> jobs;

  if (key == "json") {
    one(jobs, path.empty() ? "output.json" : path, json_text_or_string(content), "output.json");
  } else if (key == "json_folder") {
    // Anything but an object gives no jobs. Each member becomes its own job in member order,
    // labelled "<folder>/<member name>"; for example path "out//" with {"a":1} gives the label
    // "out/a".
    if (!content.is_object()) return jobs;
    std::string folder = path;
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    if (folder.empty()) folder = "folder";
    for (const auto& [name, value] : content.items()) {
      one(jobs, folder + "/" + name, json_text_or_string(value), "folder/" + name);
    }
  } else if (key == "csv") {
    const std::string label = path.empty() ? "output.csv" : path;
    if (content.is_string()) {
      one(jobs, label, content.get<std::string>(), "output.csv");
    } else if (content.is_array() && !content.empty() && content.front().is_object()) {
      one(jobs, label, csv_text(content), "output.csv");
    } else {
      std::string data;
      // Content that is neither a string nor a table of objects is written as pretty JSON. When it
      // holds invalid UTF-8, its compact form with replacements is written instead.
      try {
        data = json_text(content);
      } catch (const Json::type_error&) {
        data = text_form(content);
      }
      one(jobs, label, std::move(data), "output.csv");
    }
  } else if (key == "excel" || key == "binary") {
    // These types produce no jobs, so nothing is written for them.
    return jobs;
  } else {
    const std::string label = path.empty() ? "output.json" : path;
    std::string data;
    // A string is written as its raw bytes, not JSON-quoted and without any UTF-8 check.
    if (content.is_string()) {
      data = content.get<std::string>();
    } else {
      try {
        data = json_text(content);
      } catch (const Json::type_error&) {
        data = text_form(content);
      }
    }
    one(jobs, label, std::move(data), "output.json");
  }
  return jobs;
}

std::string sanitize_path_segment(std::string_view value, std::size_t max_len) {
  // Trimming first keeps outer white space from turning into "_", and cutting after the
  // replacement measures the final name; for example "  a b  " gives "a_b".
  const std::string replaced = replace_unsafe(detail::trim(value));
  return std::string(detail::cut(replaced, max_len, kMaxNameBytes));
}

std::string safe_filename(std::string_view name, std::string_view default_name,
                          std::string_view ext) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::string_view last;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(start, slash - start);
    // Only empty and "." parts are skipped, so "a/b/" gives "b", "///" gives the default name, and
    // a final ".." is kept as the name.
    if (!part.empty() && part != ".") last = part;  // "a/." names "a", as a path would
    start = slash + 1;
  }
  std::string chosen(last.empty() ? default_name : last);
  if (!ext.empty()) {
    const std::string lower = ascii::lower(chosen);
    const std::string lower_ext = ascii::lower(ext);
    // The extension is appended before the replacement and the cut, so a name over 120 code points
    // loses the end of its extension. For example, "Report.CSV" with ext ".csv" stays unchanged.
    if (lower.size() < lower_ext.size() ||
        lower.compare(lower.size() - lower_ext.size(), lower_ext.size(), lower_ext) != 0) {
      chosen += ext;
    }
  }
  return std::string(detail::cut(replace_unsafe(chosen), kMaxFileNameChars, kMaxNameBytes));
}

}  // namespace vornik::spoolmark
