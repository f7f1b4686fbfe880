// Decoding: TOML texts laid over each other by documented names, then read into a Config.

#include <algorithm>
#include <memory>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "config/config.h"
#include "config/names.h"

#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

namespace brantix::config {
namespace {

std::string Where(SV source, const toml::source_region& region) {
  std::string file = region.path ? *region.path : std::string(source);
  return absl::StrCat(file, ":", region.begin.line, ":", region.begin.column);
}

// The files laid over each other, by documented names: each table's node (of the last file that
// named it) and the node of each of its keys (of the last file that set it). The nodes stay in
// the parsed files, which keep their positions for messages.
struct Merged {
  struct Entry {
    const toml::node* node = nullptr;
    std::map<std::string, const toml::node*> keys;
  };
  std::map<std::string, Entry, std::less<>> tables;
};

// Lays files over each other: tables and keys under their documented names, each key of a later
// file replacing the same key of an earlier one. Unknown tables and keys become warnings.
class Merger {
 public:
  explicit Merger(Loaded& out) : out_(out) {}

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
          if (exact_pass)
            Unknown(file, node, absl::StrCat("[", View(key.str()), "]: unknown table"),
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
    Merged::Entry& into = merged_.tables[name];
    into.node = &node;  // not a table: decoding says what is wrong with it
    const toml::table* tbl = node.as_table();
    if (tbl == nullptr) return;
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
        out_.origins.keys[name + "." + canonical] = file;
      }
    }
  }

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

// The value on line `line` (from 1) of `text` when it is a bare word TOML cannot take (an
// address or a name written without quotes), else empty.
std::string UnquotedValue(SV text, uint32_t line) {
  size_t at = 0;
  for (uint32_t l = 1; l < line && at != SV::npos; ++l) {
    at = text.find('\n', at);
    if (at != SV::npos) ++at;
  }
  if (at == SV::npos || at >= text.size()) return "";
  SV row = text.substr(at, text.find('\n', at) - at);
  size_t eq = row.find('=');
  if (eq == SV::npos) return "";
  SV value = absl::StripAsciiWhitespace(row.substr(eq + 1));
  if (size_t hash = value.find(" #"); hash != SV::npos) {
    value = absl::StripTrailingAsciiWhitespace(value.substr(0, hash));
  }
  if (value.empty() || absl::StrContains("\"'[{", value[0]) || value == "true" ||
      value == "false") {
    return "";
  }
  return std::string(value);
}

absl::StatusOr<toml::table> Parse(SV text, SV source) {
  try {
    return toml::parse(std::string_view(text.data(), text.size()),
                       std::string_view(source.data(), source.size()));
  } catch (const toml::parse_error& e) {
    std::string message =
        absl::StrCat(Where(source, e.source()), ": ", std::string(e.description()));
    if (std::string bare = UnquotedValue(text, e.source().begin.line); !bare.empty()) {
      absl::StrAppend(&message, " (text values need quotes: \"", bare, "\")");
    }
    return absl::InvalidArgumentError(message);
  }
}

absl::Status TypeError(SV table, SV key, const toml::node& node, SV want) {
  std::ostringstream got;
  got << node.type();
  return absl::InvalidArgumentError(absl::StrCat(Where("", node.source()), ": cannot decode ",
                                                 got.str(), " into ", table, ".", key, " (", want,
                                                 ")"));
}

// Decodes the merged tables: every name is the documented one.
class Decoder {
 public:
  explicit Decoder(const Merged& merged) : merged_(merged) {}

  absl::StatusOr<Config> Run() {
    Config cfg;
    if (!Table("Log")) return status_;
    if (table_) {
      auto& log = cfg.Log.emplace();
      String("file", log.File);
      String("level", log.Level);
    }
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
      Int("keep_stale_passes", r.KeepStalePasses);
      Int("reserved_mem_mib", r.ReservedMemMib);
    }
    if (!status_.ok()) return status_;
    if (!Table("Grpc")) return status_;
    if (table_) {
      auto& g = cfg.Grpc.emplace();
      String("host", g.Host);
      g.PortGiven = Get("port") != nullptr;
      Int("port", g.Port);
      String("tls_cert", g.TlsCert);
      String("tls_key", g.TlsKey);
      String("client_ca", g.ClientCa);
      Strings("client_names", g.ClientNames);
      OptionalInt("max_calls", g.MaxCalls);
      OptionalInt("max_queued", g.MaxQueued);
      OptionalInt("max_power_calls", g.MaxPowerCalls);
      OptionalInt("max_power_queued", g.MaxPowerQueued);
      Int("replay_seconds", g.ReplaySeconds);
      Bool("finish_abandoned", g.FinishAbandoned);
    }
    if (!status_.ok()) return status_;
    if (!Table("ScriptDownload")) return status_;
    if (table_) {
      ScriptDownloadSection& d = cfg.ScriptDownload.emplace();
      String("url", d.Url);
      String("tls_ca", d.TlsCa);
      String("tls_cert", d.TlsCert);
      String("tls_key", d.TlsKey);
      String("allowed_signers", d.AllowedSigners);
      String("signatures", d.Signatures);
    }
    if (!status_.ok()) return status_;
    if (!Table("Metrics")) return status_;
    if (table_) {
      MetricsSection& m = cfg.Metrics.emplace();
      String("addr", m.Addr);
      Bool("per_domain", m.PerDomain);
      Int("max_domains", m.MaxDomains);
    }
    if (!status_.ok()) return status_;
    if (!Table("Agent")) return status_;
    if (table_) {
      AgentSection& a = cfg.Agent.emplace();
      String("state_dir", a.StateDir);
    }
    if (!status_.ok()) return status_;
    if (!Table("Health")) return status_;
    if (table_) {
      HealthSection& h = cfg.Health.emplace();
      String("checks", h.Checks);
      Int("check_seconds", h.CheckSeconds);
      Int("min_free_pool_percent", h.MinFreePoolPercent);
      Bool("check_libvirt", h.CheckLibvirt);
    }
    if (!status_.ok()) return status_;
    if (!Table("Audit")) return status_;
    if (table_) {
      AuditSection& a = cfg.Audit.emplace();
      String("file", a.File);
      String("on_failure", a.OnFailure);
    }
    if (!status_.ok()) return status_;
    return cfg;
  }

 private:
  // Selects the table `name`; false (with the status set) when it is there but no table.
  bool Table(SV name) {
    name_ = name;
    table_ = nullptr;
    auto it = merged_.tables.find(name);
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
    out.clear();
    for (const toml::node& item : *arr) {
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

const std::string& Origins::Of(std::string_view table_in, std::string_view key_in) const {
  SV table = View(table_in), key = View(key_in);
  if (!key.empty()) {
    auto it = keys.find(absl::StrCat(table, ".", key));
    if (it != keys.end()) return it->second;
  }
  auto it = keys.find(std::string(table));
  return it != keys.end() ? it->second : main;
}

absl::StatusOr<Loaded> DecodeAll(const std::vector<std::pair<std::string, std::string>>& texts) {
  Loaded out;
  if (!texts.empty()) out.origins.main = texts.front().first;
  Merger merger(out);
  std::vector<std::unique_ptr<toml::table>> docs;  // the merged nodes live in them
  for (const auto& [source, text] : texts) {
    absl::StatusOr<toml::table> doc = Parse(text, source);
    if (!doc.ok()) return doc.status();
    docs.push_back(std::make_unique<toml::table>(*std::move(doc)));
    merger.Add(*docs.back(), source);
    out.files.push_back(source);
  }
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

}  // namespace brantix::config
