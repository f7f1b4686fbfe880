// The allowed-signers file: one key per line with the principals, options and times that
// bound it.
#include <ctime>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "pkg/sshsig/detail.h"
#include "pkg/sshsig/sshsig.h"

namespace brantix::sshsig {
namespace {

using detail::Base64;
using detail::KeyOf;
using detail::Split;
using detail::Strip;

// YYYYMMDD[HHMM[SS]][Z]: local time, or UTC with the Z.
std::optional<std::time_t> Timestamp(std::string_view text) {
  // The zone letter is taken off first, so that the length and digit checks see the digits alone.
  bool utc = text.ends_with('Z') || text.ends_with('z');
  if (utc) text.remove_suffix(1);
  if (text.size() != 8 && text.size() != 12 && text.size() != 14) return std::nullopt;
  for (char c : text) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(text.substr(at, n))); };
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: "20240301" gives 124, 2 and day 1.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  if (text.size() >= 12) {
    tm.tm_hour = num(8, 2);
    tm.tm_min = num(10, 2);
  }
  if (text.size() == 14) tm.tm_sec = num(12, 2);
  // Checked here because timegm and mktime accept fields out of range and carry them over: month
  // 13 would become January of the next year. Second 60 allows for a leap second.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  // A negative value makes mktime work out for itself whether daylight saving applies at that
  // local time.
  tm.tm_isdst = -1;
  std::time_t t = utc ? timegm(&tm) : mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

// Serves twice: to tell a key type from an options field, and to refuse key types that are not
// supported.
bool KnownKeyType(std::string_view t) {
  return t == "ssh-ed25519" || t == "ecdsa-sha2-nistp256" || t == "ssh-rsa";
}

// The options of a line, comma-separated, values in double quotes (which may hold commas).
absl::Status ParseOptions(std::string_view text, AllowedSigner* out) {
  // First cuts the field at commas outside quotes, then interprets each piece. For example,
  // namespaces="file,git",valid-after="20240101" gives two options, the first with its inner comma
  // intact. The quotes stay in the pieces until the values are read.
  std::vector<std::string> options;
  std::string current;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      options.push_back(std::move(current));
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  if (quoted) return absl::InvalidArgumentError("an option's quotes are not closed");
  // The last option has no comma after it. An empty piece, as a trailing comma leaves, is kept and
  // then refused as an unknown option.
  options.push_back(std::move(current));
  for (const std::string& option : options) {
    // Without a '=', find returns npos and substr takes the whole option as the name. Only the
    // name is lower-cased; the value keeps its case.
    size_t eq = option.find('=');
    std::string name = absl::AsciiStrToLower(option.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : option.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (name == "namespaces" && eq != std::string::npos) {
      for (std::string_view ns : Split(value, ',')) {
        if (!ns.empty()) out->namespaces.emplace_back(ns);
      }
    } else if ((name == "valid-after" || name == "valid-before") && eq != std::string::npos) {
      std::optional<std::time_t> t = Timestamp(value);
      if (!t) return absl::InvalidArgumentError(absl::StrCat(name, " \"", value, "\" is no time"));
      (name == "valid-after" ? out->valid_after : out->valid_before) = t;
    } else if (name == "cert-authority") {
      return absl::InvalidArgumentError("certificate authorities are not taken");
    } else {
      // An error rather than a skip: an option that was ignored could be a restriction on the key,
      // which would then silently not apply.
      return absl::InvalidArgumentError(absl::StrCat("unknown option \"", option, "\""));
    }
  }
  return absl::OkStatus();
}

}  // namespace

bool AllowedSigner::ForNamespace(std::string_view ns) const {
  // A line with no namespaces option leaves the list empty, which means the key is not bound to
  // particular namespaces. Otherwise the match is exact and case-sensitive.
  if (namespaces.empty()) return true;
  for (const std::string& n : namespaces) {
    if (n == ns) return true;
  }
  return false;
}

// All or nothing: the first bad line fails the whole parse with its line number, and none of the
// signers read before it are returned.
absl::StatusOr<std::vector<AllowedSigner>> ParseAllowedSigners(std::string_view text) {
  std::vector<AllowedSigner> out;
  int number = 0;
  for (std::string_view line : Split(text, '\n')) {
    // Counted before blank lines and comments are skipped, so the number matches the one an editor
    // shows.
    ++number;
    line = Strip(line);
    if (line.empty() || line[0] == '#') continue;
    auto fail = [&](std::string_view why) {
      return absl::InvalidArgumentError(absl::StrCat("line ", number, ": ", std::string(why)));
    };
    // Fields are separated by blanks; an options field may hold blanks inside quotes.
    std::vector<std::string> fields;
    std::string current;
    bool quoted = false;
    for (char c : line) {
      if (c == '"') quoted = !quoted;
      if ((c == ' ' || c == '\t') && !quoted) {
        // Empty pieces are dropped, so a run of several blanks separates two fields just as one
        // does.
        if (!current.empty()) fields.push_back(std::move(current));
        current.clear();
        continue;
      }
      current.push_back(c);
    }
    if (!current.empty()) fields.push_back(std::move(current));
    AllowedSigner s;
    s.line = number;
    // There is at least one field here, since the stripped line is not empty.
    s.principals = fields[0];
    size_t at = 1;
    // Options are name=value pairs (or cert-authority); anything else stands for the key type.
    if (at < fields.size() && !KnownKeyType(fields[at]) &&
        (fields[at].find('=') != std::string::npos ||
         absl::AsciiStrToLower(fields[at]).starts_with("cert-authority"))) {
      if (absl::Status o = ParseOptions(fields[at], &s); !o.ok())
        return fail(std::string(o.message()));
      ++at;
    }
    // Both the key type and the key must be there: with two fields and no options, at + 1 is 2 and
    // the line is refused. Fields after the key are ignored, which leaves room for a trailing
    // comment.
    if (at + 1 >= fields.size()) return fail("no key (PRINCIPALS [OPTIONS] KEYTYPE BASE64)");
    s.key_type = fields[at];
    if (!KnownKeyType(s.key_type)) {
      return fail(absl::StrCat("key type \"", s.key_type,
                               "\" is none of ssh-ed25519, ecdsa-sha2-nistp256, ssh-rsa"));
    }
    std::optional<std::string> blob = Base64(fields[at + 1]);
    std::string type;
    // The blob names its own key type, which must agree with the one written on the line.
    if (!blob || !KeyOf(*blob, &type) || type != s.key_type) {
      return fail("the key does not decode");
    }
    s.key_blob = *std::move(blob);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace brantix::sshsig
