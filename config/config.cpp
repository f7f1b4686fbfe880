/*
 * Turns TOML text into a Config and checks its values. Load reads the main file and then the
 * drop-in files beside it, and DecodeAll parses each text, lets Merger lay it over the earlier
 * ones, and has Decoder fill the Config from the result. The merged view holds pointers into the
 * parsed documents, so these have to live until Decoder is done. On the way Merger records in
 * Origins which file set each table and key. Validate is a separate step for the caller: decoding
 * checks types, while ranges, required tables and TLS combinations are checked there, with Origins
 * naming the file to blame.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/fs.h"

// Must come before the toml++ header: with exceptions on, toml::parse returns a plain table and
// throws toml::parse_error, which is what Parse is written to catch.
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

namespace brantix::config {
namespace {

// toml++ speaks std::string_view, abseil its own string_view.
using SV = absl::string_view;
// The result points at the same characters, so it lives no longer than what `s` views.
SV View(std::string_view s) { return SV(s.data(), s.size()); }

// The tables and keys the agent knows, by their names as written in the documentation.
struct Table {
  // The position of an entry counts: AddDoc copies the names in this order and uses the index that
  // Find returns to get back to the entry.
  SV name;
  std::vector<SV> keys;
};
const std::vector<Table>& Schema() {
  // Allocated once and never freed, so the names stay usable even while other static objects are
  // being destroyed.
  static const auto* schema = new std::vector<Table>{
      {"Log", {"file", "level"}},
      {"Reporter",
       {"addr", "interval", "tls_ca", "tls_cert", "tls_key", "tls_server_name", "ip", "on_change"}},
      {"Grpc",
       {"host", "port", "tls_cert", "tls_key", "client_ca", "client_names", "max_calls",
        "max_queued"}},
      {"ScriptDownload", {"url"}},
      {"Metrics", {"addr"}},
  };
  return *schema;
}

// Gives "file:line:column". The path kept in the region wins, and `source` stands in when the
// region has none.
std::string Where(SV source, const toml::source_region& region) {
  std::string file = region.path ? *region.path : std::string(source);
  return absl::StrCat(file, ":", region.begin.line, ":", region.begin.column);
}

// The entry of `names` that `key` names: -1 if none; `exact` tells whether the letter case
// matched too.
int Find(SV key, const std::vector<SV>& names, bool* exact) {
  // An exact match is looked for over the whole list first, so a name that differs in case earlier
  // in the list cannot hide it.
  for (size_t i = 0; i < names.size(); ++i) {
    // The comma operator sets `*exact` and then returns the index. When nothing matches, `*exact`
    // is left as the caller set it.
    if (names[i] == key) return *exact = true, static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (absl::EqualsIgnoreCase(names[i], key)) return *exact = false, static_cast<int>(i);
  }
  return -1;
}

// Edits (insertions, deletions, replacements) between two names, regardless of case.
size_t Distance(SV a, SV b) {
  // One row of the edit-distance table is enough: before step i, row[j] holds the edits between
  // the first i-1 letters of `a` and the first j of `b`. For "adr" and "addr" the row goes from 0
  // 1 2 3 4 to 1 0 1 2 3, then 2 1 0 1 2, then 3 2 1 1 1, and the last cell gives 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old value is kept before it is overwritten, as it is the diagonal neighbour of the
      // next column.
      size_t above = row[j];
      bool same = absl::ascii_tolower(static_cast<unsigned char>(a[i - 1])) ==
                  absl::ascii_tolower(static_cast<unsigned char>(b[j - 1]));
      // In order: drop a letter of `a`, insert a letter of `b`, or replace one (free when the two
      // are equal but for case).
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known name closest to a misspelt one, if it is close enough to be what was meant.
SV Closest(SV name, const std::vector<SV>& names) {
  SV best;
  size_t best_distance = 3;  // at most two edits, and fewer than the name is long
  for (SV n : names) {
    size_t d = Distance(name, n);
    // Strictly less, so on a tie the name listed first stays. The length test keeps very short
    // names from matching by being rewritten whole: "ur" is one edit from "url" and is suggested,
    // while "x" would need an edit count below 1 and gets no suggestion.
    if (d < best_distance && d < name.size()) {
      best = n;
      best_distance = d;
    }
  }
  return best;
}

// The files laid over each other, by documented names: each table's node (of the last file that
// named it) and the node of each of its keys (of the last file that set it). The nodes stay in
// the parsed files, which keep their positions for messages.
struct Merged {
  struct Entry {
    const toml::node* node = nullptr;
    std::map<std::string, const toml::node*> keys;
  };
  // std::less<> allows a lookup by string view without building a std::string, which
  // Decoder::Table makes use of.
  std::map<std::string, Entry, std::less<>> tables;
};

// Lays files over each other: tables and keys under their documented names, each key of a later
// file replacing the same key of an earlier one. Unknown tables and keys become warnings.
class Merger {
 public:
  // Warnings and origins go straight into `out`, which therefore has to outlive the merger.
  explicit Merger(Loaded& out) : out_(out) {}

  // `doc` must stay where it is for as long as merged() is used, since pointers to its nodes are
  // kept. Call it in order of precedence, the file that should win last. Warnings are sorted
  // within one file, so those of different files follow the order of the calls.
  void Add(const toml::table& doc, const std::string& file) {
    AddDoc(doc, file);
    // In the order of the file's lines.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [line, text] : pending_) out_.warnings.push_back(std::move(text));
    pending_.clear();
  }

  const Merged& merged() const { return merged_; }

 private:
  void AddDoc(const toml::table& doc, const std::string& file) {
    std::vector<SV> tables;
    for (const Table& t : Schema()) tables.push_back(t.name);
    // Other letter cases first, so that an exact name of the same file wins.
    for (bool exact_pass : {false, true}) {
      for (auto&& [key, node] : doc) {
        bool exact = false;
        int t = Find(View(key.str()), tables, &exact);
        if (t < 0) {
          // An unknown name is met in both passes, so it is reported in the second one alone to
          // avoid a double warning.
          if (exact_pass) Unknown(file, node, absl::StrCat("[", View(key.str()), "]: unknown table"),
                                  Closest(View(key.str()), tables), true);
          continue;
        }
        if (exact != exact_pass) continue;
        AddTable(Schema()[static_cast<size_t>(t)], node, file);
      }
    }
  }

  void AddTable(const Table& schema, const toml::node& node, const std::string& file) {
    const std::string name(schema.name);
    out_.origins.keys[name] = file;
    // Finds the entry left by earlier files, if there is one, and keeps its keys. If the main file
    // sets addr and interval and a drop-in sets just interval, addr still comes from the main
    // file.
    Merged::Entry& into = merged_.tables[name];
    into.node = &node;  // not a table: decoding says what is wrong with it
    const toml::table* tbl = node.as_table();
    if (tbl == nullptr) return;
    // The same two passes as for tables: with both "Addr" and "addr" in one table, "addr" is
    // stored last and wins.
    for (bool exact_pass : {false, true}) {
      for (auto&& [key, value] : *tbl) {
        bool exact = false;
        int k = Find(View(key.str()), schema.keys, &exact);
        if (k < 0) {
          if (exact_pass) {
            Unknown(file, value, absl::StrCat("[", name, "] ", View(key.str()), ": unknown key"),
                    Closest(View(key.str()), schema.keys), false);
          }
          continue;
        }
        if (exact != exact_pass) continue;
        std::string canonical(schema.keys[static_cast<size_t>(k)]);
        into.keys[canonical] = &value;
        // Written together with the node above, so that the origin names the file whose value is
        // in force.
        out_.origins.keys[name + "." + canonical] = file;
      }
    }
  }

  // `table` puts the suggestion in brackets, as a table is written in the file: "did you mean
  // [Log]?" against "did you mean addr?".
  void Unknown(const std::string& file, const toml::node& node, const std::string& what,
               SV suggestion, bool table) {
    std::string text = absl::StrCat(file, ":", node.source().begin.line, ": ", what);
    if (!suggestion.empty()) {
      absl::StrAppend(&text, "; did you mean ", table ? "[" : "", suggestion, table ? "]" : "",
                      "?");
    }
    pending_.emplace_back(node.source().begin.line, std::move(text));
  }

  Loaded& out_;
  Merged merged_;
  std::vector<std::pair<uint32_t, std::string>> pending_;  // warnings of the file being added
};

absl::StatusOr<toml::table> Parse(SV text, SV source) {
  try {
    // The source name is handed over so that the nodes carry it: later messages take the file from
    // the node itself and pass Where an empty source.
    return toml::parse(std::string_view(text.data(), text.size()),
                       std::string_view(source.data(), source.size()));
  } catch (const toml::parse_error& e) {
    return absl::InvalidArgumentError(
        absl::StrCat(Where(source, e.source()), ": ", std::string(e.description())));
  }
}

absl::Status TypeError(SV table, SV key, const toml::node& node,
                       SV want) {
  std::ostringstream got;
  got << node.type();
  return absl::InvalidArgumentError(absl::StrCat(Where("", node.source()), ": cannot decode ",
                                                 got.str(), " into ", table, ".", key, " (",
                                                 want, ")"));
}

// Decodes the merged tables: every name is the documented one.
class Decoder {
 public:
  // Keeps a reference, so the merged view and the documents behind it must outlive the decoder.
  // The values are copied into the Config, which does not depend on them afterwards.
  explicit Decoder(const Merged& merged) : merged_(merged) {}

  // A table that is absent leaves its section empty, while one that is present but has no keys
  // creates the section with its defaults; Validate relies on this to tell a missing table. The
  // first wrong key stops the reading of the keys after it, and its error is returned before the
  // next section is filled.
  absl::StatusOr<Config> Run() {
    Config cfg;
    if (!Table("Log")) return status_;
    if (table_) {
      auto& log = cfg.Log.emplace();
      String("file", log.File);
      String("level", log.Level);
    }
    // Also catches a wrong type in [Log]: Table returns false when an earlier read has already
    // failed.
    if (!Table("Reporter")) return status_;
    if (table_) {
      auto& r = cfg.Reporter.emplace();
      String("addr", r.Addr);
      Int("interval", r.Interval);
      String("tls_ca", r.TlsCa);
      String("tls_cert", r.TlsCert);
      String("tls_key", r.TlsKey);
      String("tls_server_name", r.TlsServerName);
      String("ip", r.Ip);
      Bool("on_change", r.OnChange);
    }
    if (!status_.ok()) return status_;
    if (!Table("Grpc")) return status_;
    if (table_) {
      auto& g = cfg.Grpc.emplace();
      String("host", g.Host);
      Int("port", g.Port);
      String("tls_cert", g.TlsCert);
      String("tls_key", g.TlsKey);
      String("client_ca", g.ClientCa);
      Strings("client_names", g.ClientNames);
      OptionalInt("max_calls", g.MaxCalls);
      OptionalInt("max_queued", g.MaxQueued);
    }
    if (!status_.ok()) return status_;
    if (!Table("ScriptDownload")) return status_;
    if (table_) String("url", cfg.ScriptDownload.emplace().Url);
    if (!status_.ok()) return status_;
    if (!Table("Metrics")) return status_;
    if (table_) String("addr", cfg.Metrics.emplace().Addr);
    if (!status_.ok()) return status_;
    return cfg;
  }

 private:
  // Selects the table `name`; false (with the status set) when it is there but no table.
  bool Table(SV name) {
    name_ = name;
    // Cleared first, so that an absent table does not leave the previous one selected and its keys
    // read into the wrong section.
    table_ = nullptr;
    auto it = merged_.tables.find(name);
    // An absent table is no error here; the caller sees `table_` null and skips the section.
    if (it == merged_.tables.end()) return status_.ok();
    const toml::node* node = it->second.node;
    if (node->as_table() != nullptr) table_ = &it->second;
    if (table_ == nullptr) {
      std::ostringstream got;
      got << node->type();
      status_ = absl::InvalidArgumentError(absl::StrCat(
          Where("", node->source()), ": cannot decode ", got.str(), " into table ", name));
      return false;
    }
    return status_.ok();
  }
  // Null for a key that is not set, and also once a read has failed. The readers below then do
  // nothing, which keeps the first error and leaves an unset key at its default.
  const toml::node* Get(SV key) {
    if (!status_.ok() || table_ == nullptr) return nullptr;
    auto it = table_->keys.find(std::string(key));
    return it == table_->keys.end() ? nullptr : it->second;
  }
  void String(SV key, std::string& out) {
    if (const toml::node* n = Get(key)) {
      if (!n->is_string()) {
        status_ = TypeError(name_, key, *n, "string");
        return;
      }
      // The type was tested above, so the optional holds a value and can be dereferenced.
      out = *n->value<std::string>();
    }
  }
  void Int(SV key, int64_t& out) {
    if (const toml::node* n = Get(key)) {
      if (!n->is_integer()) {
        status_ = TypeError(name_, key, *n, "integer");
        return;
      }
      out = *n->value<int64_t>();
    }
  }
  void Bool(SV key, bool& out) {
    if (const toml::node* n = Get(key)) {
      if (!n->is_boolean()) {
        status_ = TypeError(name_, key, *n, "boolean");
        return;
      }
      out = *n->value<bool>();
    }
  }
  void OptionalInt(SV key, std::optional<int64_t>& out) {
    if (Get(key) == nullptr) return;
    // Goes through Int for the type check. On a wrong type `out` becomes 0, but the status is set
    // by then and Run returns that instead of the Config.
    int64_t v = 0;
    Int(key, v);
    out = v;
  }
  void Strings(SV key, std::vector<std::string>& out) {
    const toml::node* n = Get(key);
    if (n == nullptr) return;
    const toml::array* arr = n->as_array();
    if (arr == nullptr) {
      status_ = TypeError(name_, key, *n, "array of strings");
      return;
    }
    // The array replaces whatever the list held before, so an empty array in the file gives an
    // empty list.
    out.clear();
    for (const toml::node& item : *arr) {
      // The error takes its position from the item, not the array, so it points at the wrong
      // element.
      if (!item.is_string()) {
        status_ = TypeError(name_, key, item, "string");
        return;
      }
      out.push_back(*item.value<std::string>());
    }
  }

  const Merged& merged_;
  SV name_;
  const Merged::Entry* table_ = nullptr;
  absl::Status status_;
};

}  // namespace

// Goes from the precise to the general: the file that set the key, else the last file that named
// the table, else the main file. A required key that no file sets is thus blamed on a file where
// its table stands.
const std::string& Origins::Of(std::string_view table_in, std::string_view key_in) const {
  SV table = View(table_in), key = View(key_in);
  if (!key.empty()) {
    auto it = keys.find(absl::StrCat(table, ".", key));
    if (it != keys.end()) return it->second;
  }
  auto it = keys.find(std::string(table));
  return it != keys.end() ? it->second : main;
}

// The directory next to the file: "/etc/a/b.toml" gives "/etc/a/config.d", and a bare "b.toml"
// gives "config.d" in the working directory.
std::string DropInDir(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "config.d" : path.substr(0, slash + 1) + "config.d";
}

absl::StatusOr<Loaded> DecodeAll(const std::vector<std::pair<std::string, std::string>>& texts) {
  Loaded out;
  // The first text counts as the main file, which messages name when a table comes from no file at
  // all.
  if (!texts.empty()) out.origins.main = texts.front().first;
  Merger merger(out);
  // Held by pointer, because the vector may move its elements when it grows: the tables then stay
  // at their addresses and the merged nodes remain valid.
  std::vector<std::unique_ptr<toml::table>> docs;  // the merged nodes live in them
  for (const auto& [source, text] : texts) {
    absl::StatusOr<toml::table> doc = Parse(text, source);
    if (!doc.ok()) return doc.status();
    docs.push_back(std::make_unique<toml::table>(*std::move(doc)));
    merger.Add(*docs.back(), source);
    out.files.push_back(source);
  }
  // Runs after all texts are merged, so a value of the wrong type that a later file replaces is
  // not reported.
  absl::StatusOr<Config> cfg = Decoder(merger.merged()).Run();
  if (!cfg.ok()) return cfg.status();
  out.config = *std::move(cfg);
  return out;
}

absl::StatusOr<Config> Decode(std::string_view text, std::string_view source) {
  absl::StatusOr<Loaded> loaded = DecodeAll({{std::string(source), std::string(text)}});
  if (!loaded.ok()) return loaded.status();
  return std::move(loaded->config);
}

// The main file must be readable, while a missing drop-in directory just means there are no
// drop-ins. A drop-in that cannot be read fails the whole load rather than being skipped.
absl::StatusOr<Loaded> Load(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> texts;
  absl::StatusOr<std::string> main_text = sys::ReadFile(path, kMaxFileSize);
  if (!main_text.ok()) return main_text.status();
  size_t total = main_text->size();
  texts.emplace_back(path, *std::move(main_text));

  const std::string dir = DropInDir(path);
  if (DIR* d = opendir(dir.c_str())) {
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and errno alone tells them apart, so
    // it has to be zero beforehand.
    errno = 0;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // Leaves out ".", ".." and hidden files, and whatever does not end in ".toml", such as an
      // editor's "a.toml~".
      if (name[0] != '.' && absl::EndsWith(name, ".toml")) names.push_back(std::move(name));
    }
    // Saved at once, as closedir may change errno.
    int err = errno;
    closedir(d);
    if (err != 0) return sys::PathError("read", dir, err);
    // readdir gives no fixed order, and the order decides which file wins. The names are compared
    // byte by byte, so "10-a.toml" comes before "9-b.toml" and the latter overrides it.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string file = dir + "/" + name;
      // Each file, and all of them together, are bounded.
      const size_t left = kMaxTotalSize - total;
      absl::StatusOr<std::string> text = sys::ReadFile(file, std::min(kMaxFileSize, left));
      // With less left than one file may hold, it was the common limit that was hit and not the
      // file's own, so the message says that instead.
      if (!text.ok() && left < kMaxFileSize &&
          text.status().code() == absl::StatusCode::kOutOfRange) {
        return absl::OutOfRangeError(absl::StrCat(file, ": the configuration files hold more than ",
                                                  kMaxTotalSize, " bytes in all"));
      }
      if (!text.ok()) return text.status();
      total += text->size();
      texts.emplace_back(file, *std::move(text));
    }
  } else if (errno != ENOENT) {
    return sys::PathError("open", dir, errno);
  }
  return DecodeAll(texts);
}

absl::Status SplitHostPort(std::string_view address_in, std::string* host, int* port,
                           int min_port) {
  SV address = View(address_in);
  // The last colon, since an IPv6 host has colons of its own: "[::1]:8080" splits into "[::1]" and
  // "8080", and the host is then "::1". The outputs are written just on success.
  size_t colon = address.rfind(':');
  if (colon == SV::npos) return absl::InvalidArgumentError("no port");
  SV h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 2 || h.back() != ']') return absl::InvalidArgumentError("unclosed [");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != SV::npos) {
    return absl::InvalidArgumentError("an IPv6 host goes in brackets");
  }
  SV p = address.substr(colon + 1);
  int64_t n = 0;
  // The digits are tested first because SimpleAtoi also accepts a sign and surrounding blanks, as
  // in "+80". A number too long for 64 bits fails in SimpleAtoi and gets the same message.
  if (p.empty() || !std::all_of(p.begin(), p.end(), absl::ascii_isdigit) ||
      !absl::SimpleAtoi(p, &n) || n < min_port || n > kMaxPort) {
    return absl::InvalidArgumentError(absl::StrCat("port must be from ", min_port, " to ",
                                                   kMaxPort));
  }
  *host = std::string(h);
  *port = static_cast<int>(n);
  return absl::OkStatus();
}

namespace {

// Builds "file: [table] key why", with the file that Origins gives for the key.
absl::Status Refuse(const Origins& o, SV table, SV key,
                    SV why) {
  return absl::InvalidArgumentError(
      absl::StrCat(o.Of(std::string_view(table.data(), table.size()),
                        std::string_view(key.data(), key.size())),
                   ": [", table, "] ", key, " ", why));
}

absl::Status Needs(const Origins& o, SV table, SV key,
                   SV needs) {
  return Refuse(o, table, key, absl::StrCat("needs ", needs));
}

// Reads both sections without testing them, so it may run only after Validate has found them
// present.
absl::Status ValidateTls(const Config& cfg, const Origins& o) {
  const GrpcSection& g = *cfg.Grpc;
  // True when exactly one of the two is set. The message blames the one that is there: a lone
  // tls_key gives "[Grpc] tls_key needs tls_cert".
  if (g.TlsCert.empty() != g.TlsKey.empty()) {
    return g.TlsCert.empty() ? Needs(o, "Grpc", "tls_key", "tls_cert")
                             : Needs(o, "Grpc", "tls_cert", "tls_key");
  }
  // Testing the certificate is enough, because the check above has made sure that the key goes
  // with it.
  if (!g.ClientCa.empty() && g.TlsCert.empty()) {
    return Needs(o, "Grpc", "client_ca", "tls_cert and tls_key");
  }
  if (!g.ClientNames.empty() && g.ClientCa.empty()) {
    return Needs(o, "Grpc", "client_names", "client_ca");
  }
  for (const std::string& name : g.ClientNames) {
    if (name.empty()) return Refuse(o, "Grpc", "client_names", "holds an empty name");
  }
  const ReporterSection& r = *cfg.Reporter;
  if (r.TlsCert.empty() != r.TlsKey.empty()) {
    return r.TlsCert.empty() ? Needs(o, "Reporter", "tls_key", "tls_cert")
                             : Needs(o, "Reporter", "tls_cert", "tls_key");
  }
  // On the reporter's side it is the CA that the other settings depend on: without it, a client
  // certificate or a server name is refused.
  if (r.TlsCa.empty()) {
    if (!r.TlsCert.empty()) return Needs(o, "Reporter", "tls_cert", "tls_ca");
    if (!r.TlsServerName.empty()) return Needs(o, "Reporter", "tls_server_name", "tls_ca");
  }
  return absl::OkStatus();
}

// An address to connect to or listen on: host:port (the host required when `need_host`).
// A peer's address needs a host and a port from 1; a listening address (need_host false) may
// leave the host out (all addresses) and take port 0 (one the system picks).
absl::Status CheckAddress(const Origins& o, SV table, const std::string& value,
                          bool need_host) {
  std::string host;
  int port = 0;
  // The lowest port follows from the kind of address: ":0" passes for a listener and is refused
  // for a peer.
  absl::Status split = SplitHostPort(value, &host, &port, need_host ? kMinPort : 0);
  if (split.ok() && need_host && host.empty()) split = absl::InvalidArgumentError("no host");
  if (split.ok()) return absl::OkStatus();
  return Refuse(o, table, "addr",
                absl::StrCat("must be ", need_host ? "host:port" : "[host]:port", ", got \"",
                             sys::Clip(value), "\" (", split.message(), ")"));
}

bool IsIpAddress(const std::string& text) {
  // Sized for IPv6, the larger of the two forms. inet_pton returns 1 just for a complete address,
  // so a short form such as "10.1" is refused.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

absl::Status Validate(const Config& cfg, const Origins& o) {
  // Has to come first, as the checks below dereference these sections. [Metrics] is not in the
  // list because it may be left out.
  const char* missing = !cfg.Log              ? "Log"
                        : !cfg.Reporter       ? "Reporter"
                        : !cfg.Grpc           ? "Grpc"
                        : !cfg.ScriptDownload ? "ScriptDownload"
                                              : nullptr;
  if (missing != nullptr) {
    return absl::InvalidArgumentError(absl::StrCat(o.main, ": missing table [", missing, "]"));
  }
  const ReporterSection& r = *cfg.Reporter;
  if (r.Interval < 1) {
    return Refuse(o, "Reporter", "interval", absl::StrCat("must be 1 or more, got ", r.Interval));
  }
  if (r.Interval > kMaxInterval) {
    return Refuse(o, "Reporter", "interval",
                  absl::StrCat("must be from 1 to ", kMaxInterval, " seconds, got ", r.Interval));
  }
  if (absl::Status a = CheckAddress(o, "Reporter", r.Addr, true); !a.ok()) return a;
  // An empty value passes as not set, and kAutoIp passes as the one word allowed in place of an
  // address.
  if (!r.Ip.empty() && r.Ip != kAutoIp && !IsIpAddress(r.Ip)) {
    return Refuse(o, "Reporter", "ip",
                  absl::StrCat("must be \"auto\" or an IP address, got \"", sys::Clip(r.Ip),
                               "\""));
  }
  if (cfg.Metrics && !cfg.Metrics->Addr.empty()) {
    if (absl::Status a = CheckAddress(o, "Metrics", cfg.Metrics->Addr, false); !a.ok()) return a;
  }
  const std::string& url = cfg.ScriptDownload->Url;
  if (!absl::StartsWithIgnoreCase(url, "http://") && !absl::StartsWithIgnoreCase(url, "https://")) {
    return Refuse(o, "ScriptDownload", "url",
                  absl::StrCat("must begin with http:// or https://, got \"", sys::Clip(url),
                               "\""));
  }
  if (cfg.Grpc->Port < kMinPort || cfg.Grpc->Port > kMaxPort) {
    return Refuse(o, "Grpc", "port",
                  absl::StrCat("must be from ", kMinPort, " to ", kMaxPort, ", got ",
                               cfg.Grpc->Port));
  }
  for (const auto& [key, value] :
       {std::pair{"max_calls", cfg.Grpc->MaxCalls}, std::pair{"max_queued", cfg.Grpc->MaxQueued}}) {
    // The comparison goes through a string view to compare the text and not the pointers. The
    // lower bounds differ: max_queued = 0 is accepted, while max_calls = 0 is refused.
    int64_t least = SV(key) == "max_calls" ? 1 : 0;
    // A limit that no file sets is skipped, so the range applies to values that were written down.
    if (value && (*value < least || *value > kMaxCalls)) {
      return Refuse(o, "Grpc", key,
                    absl::StrCat("must be from ", least, " to ", kMaxCalls, ", got ", *value));
    }
  }
  return ValidateTls(cfg, o);
}

// For a Config from a single file: with no keys recorded, Origins::Of falls back to `file` for
// each message.
absl::Status Validate(const Config& cfg, const std::string& file) {
  return Validate(cfg, Origins{.main = file, .keys = {}});
}

}  // namespace brantix::config
