#include "config/config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "pkg/sys/fs.h"

#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

namespace brantix::config {
namespace {

std::string& ConfigFile() {
  static std::string path;
  return path;
}

std::string Where(std::string_view source, const toml::source_region& region) {
  return absl::StrCat(std::string(source), ":", region.begin.line, ":", region.begin.column);
}

// Finds the entry of `names` that `key` fills: an exact match first, then one regardless of case.
int MatchName(std::string_view key, std::initializer_list<std::string_view> names) {
  int i = 0;
  for (auto n : names) {
    if (n == key) return i;
    ++i;
  }
  i = 0;
  for (auto n : names) {
    if (absl::EqualsIgnoreCase(absl::string_view(n.data(), n.size()),
                               absl::string_view(key.data(), key.size())))
      return i;
    ++i;
  }
  return -1;
}

absl::Status TypeError(std::string_view source, std::string_view table, const toml::key& key,
                       const toml::node& node, std::string_view want) {
  std::ostringstream got;
  got << node.type();
  return absl::InvalidArgumentError(
      absl::StrCat(Where(source, node.source()), ": cannot decode ", got.str(), " into ",
                   std::string(table), ".", std::string(key.str()), " (", std::string(want), ")"));
}

absl::Status DecodeString(std::string_view source, std::string_view table, const toml::key& key,
                          const toml::node& node, std::string& out) {
  if (!node.is_string()) return TypeError(source, table, key, node, "string");
  out = *node.value<std::string>();
  return absl::OkStatus();
}

absl::Status DecodeInt(std::string_view source, std::string_view table, const toml::key& key,
                       const toml::node& node, int64_t& out) {
  if (!node.is_integer()) return TypeError(source, table, key, node, "integer");
  out = *node.value<int64_t>();
  return absl::OkStatus();
}

absl::Status DecodeStrings(std::string_view source, std::string_view table, const toml::key& key,
                           const toml::node& node, std::vector<std::string>& out) {
  const toml::array* arr = node.as_array();
  if (arr == nullptr) return TypeError(source, table, key, node, "array of strings");
  out.clear();
  for (const toml::node& item : *arr) {
    if (!item.is_string()) return TypeError(source, table, key, item, "string");
    out.push_back(*item.value<std::string>());
  }
  return absl::OkStatus();
}

// Decodes one table into the fields named by `names`, handing each match to `set`.
template <typename Set>
absl::Status DecodeTable(const toml::table& tbl, std::initializer_list<std::string_view> names,
                         Set set) {
  for (auto&& [key, node] : tbl) {
    int field = MatchName(key.str(), names);
    if (field < 0) continue;
    absl::Status s = set(field, key, node);
    if (!s.ok()) return s;
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<Config> Decode(std::string_view text, std::string_view source) {
  toml::table doc;
  try {
    doc = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return absl::InvalidArgumentError(
        absl::StrCat(Where(source, e.source()), ": ", std::string(e.description())));
  }
  Config cfg;
  for (auto&& [key, node] : doc) {
    int section = MatchName(key.str(), {"Log", "Reporter", "Grpc", "ScriptDownload", "Metrics"});
    if (section < 0) continue;
    const toml::table* tbl = node.as_table();
    static constexpr std::string_view kSections[] = {"Log", "Reporter", "Grpc", "ScriptDownload",
                                                     "Metrics"};
    std::string_view name = kSections[section];
    if (tbl == nullptr) {
      std::ostringstream got;
      got << node.type();
      return absl::InvalidArgumentError(absl::StrCat(Where(source, node.source()),
                                                     ": cannot decode ", got.str(), " into table ",
                                                     std::string(name)));
    }
    absl::Status s;
    switch (section) {
      case 0: {
        auto& log = cfg.Log ? *cfg.Log : cfg.Log.emplace();
        s = DecodeTable(*tbl, {"file", "level"},
                        [&](int f, const toml::key& k, const toml::node& n) {
                          return DecodeString(source, name, k, n, f == 0 ? log.File : log.Level);
                        });
        break;
      }
      case 1: {
        auto& rep = cfg.Reporter ? *cfg.Reporter : cfg.Reporter.emplace();
        s = DecodeTable(*tbl,
                        {"addr", "interval", "tls_ca", "tls_cert", "tls_key", "tls_server_name"},
                        [&](int f, const toml::key& k, const toml::node& n) {
                          if (f == 1) return DecodeInt(source, name, k, n, rep.Interval);
                          std::string* fields[] = {&rep.Addr,    nullptr,     &rep.TlsCa,
                                                   &rep.TlsCert, &rep.TlsKey, &rep.TlsServerName};
                          return DecodeString(source, name, k, n, *fields[f]);
                        });
        break;
      }
      case 2: {
        auto& grpc = cfg.Grpc ? *cfg.Grpc : cfg.Grpc.emplace();
        s = DecodeTable(*tbl,
                        {"host", "port", "tls_cert", "tls_key", "client_ca", "client_names",
                         "max_calls", "max_queued"},
                        [&](int f, const toml::key& k, const toml::node& n) {
                          if (f == 1) return DecodeInt(source, name, k, n, grpc.Port);
                          if (f == 5) return DecodeStrings(source, name, k, n, grpc.ClientNames);
                          if (f == 6 || f == 7) {
                            int64_t v = 0;
                            absl::Status d = DecodeInt(source, name, k, n, v);
                            (f == 6 ? grpc.MaxCalls : grpc.MaxQueued) = v;
                            return d;
                          }
                          std::string* fields[] = {&grpc.Host, nullptr, &grpc.TlsCert, &grpc.TlsKey,
                                                   &grpc.ClientCa};
                          return DecodeString(source, name, k, n, *fields[f]);
                        });
        break;
      }
      case 4: {
        auto& m = cfg.Metrics ? *cfg.Metrics : cfg.Metrics.emplace();
        s = DecodeTable(*tbl, {"addr"}, [&](int, const toml::key& k, const toml::node& n) {
          return DecodeString(source, name, k, n, m.Addr);
        });
        break;
      }
      default: {
        auto& dl = cfg.ScriptDownload ? *cfg.ScriptDownload : cfg.ScriptDownload.emplace();
        s = DecodeTable(*tbl, {"url"}, [&](int, const toml::key& k, const toml::node& n) {
          return DecodeString(source, name, k, n, dl.Url);
        });
      }
    }
    if (!s.ok()) return s;
  }
  return cfg;
}

absl::StatusOr<Config> Load(const std::string& path) {
  absl::StatusOr<std::string> text = sys::ReadFile(path, kMaxFileSize);
  if (!text.ok()) return text.status();
  return Decode(*text, path);
}

namespace {

absl::Status Needs(absl::string_view table, absl::string_view key, absl::string_view needs) {
  return absl::InvalidArgumentError(
      absl::StrCat(ConfigFile(), ": [", table, "] ", key, " needs ", needs));
}

absl::Status ValidateTls(const Config& cfg) {
  const GrpcSection& g = *cfg.Grpc;
  if (g.TlsCert.empty() != g.TlsKey.empty()) {
    return g.TlsCert.empty() ? Needs("Grpc", "tls_key", "tls_cert")
                             : Needs("Grpc", "tls_cert", "tls_key");
  }
  if (!g.ClientCa.empty() && g.TlsCert.empty()) {
    return Needs("Grpc", "client_ca", "tls_cert and tls_key");
  }
  if (!g.ClientNames.empty() && g.ClientCa.empty())
    return Needs("Grpc", "client_names", "client_ca");
  for (const std::string& name : g.ClientNames) {
    if (name.empty()) {
      return absl::InvalidArgumentError(
          absl::StrCat(ConfigFile(), ": [Grpc] client_names holds an empty name"));
    }
  }
  const ReporterSection& r = *cfg.Reporter;
  if (r.TlsCert.empty() != r.TlsKey.empty()) {
    return r.TlsCert.empty() ? Needs("Reporter", "tls_key", "tls_cert")
                             : Needs("Reporter", "tls_cert", "tls_key");
  }
  if (r.TlsCa.empty()) {
    if (!r.TlsCert.empty()) return Needs("Reporter", "tls_cert", "tls_ca");
    if (!r.TlsServerName.empty()) return Needs("Reporter", "tls_server_name", "tls_ca");
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status Validate(const Config& cfg) {
  const char* missing = !cfg.Log              ? "Log"
                        : !cfg.Reporter       ? "Reporter"
                        : !cfg.Grpc           ? "Grpc"
                        : !cfg.ScriptDownload ? "ScriptDownload"
                                              : nullptr;
  if (missing != nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat(ConfigFile(), ": missing table [", missing, "]"));
  }
  if (cfg.Reporter->Interval < 1) {
    return absl::InvalidArgumentError(absl::StrCat(
        ConfigFile(), ": [Reporter] interval must be 1 or more, got ", cfg.Reporter->Interval));
  }
  if (cfg.Reporter->Interval > kMaxInterval) {
    return absl::InvalidArgumentError(
        absl::StrCat(ConfigFile(), ": [Reporter] interval must be from 1 to ", kMaxInterval,
                     " seconds, got ", cfg.Reporter->Interval));
  }
  if (cfg.Metrics && !cfg.Metrics->Addr.empty() &&
      cfg.Metrics->Addr.rfind(':') == std::string::npos) {
    return absl::InvalidArgumentError(absl::StrCat(
        ConfigFile(), ": [Metrics] addr must be host:port, got \"", cfg.Metrics->Addr, "\""));
  }
  if (cfg.Grpc->Port < kMinPort || cfg.Grpc->Port > kMaxPort) {
    return absl::InvalidArgumentError(absl::StrCat(ConfigFile(), ": [Grpc] port must be from ",
                                                   kMinPort, " to ", kMaxPort, ", got ",
                                                   cfg.Grpc->Port));
  }
  for (const auto& [key, value] :
       {std::pair{"max_calls", cfg.Grpc->MaxCalls}, std::pair{"max_queued", cfg.Grpc->MaxQueued}}) {
    int64_t least = std::string_view(key) == "max_calls" ? 1 : 0;
    if (value && (*value < least || *value > kMaxCalls)) {
      return absl::InvalidArgumentError(absl::StrCat(ConfigFile(), ": [Grpc] ", key,
                                                     " must be from ", least, " to ", kMaxCalls,
                                                     ", got ", *value));
    }
  }
  return ValidateTls(cfg);
}

void SetConfigFile(std::string path) { ConfigFile() = std::move(path); }

namespace {

// The one load of the process: the configuration, or why there is none.
const absl::StatusOr<Config>& Loaded() {
  static const auto* loaded = new absl::StatusOr<Config>(Load(ConfigFile()));
  return *loaded;
}

}  // namespace

absl::StatusOr<const Config*> Init() {
  const absl::StatusOr<Config>& loaded = Loaded();
  if (!loaded.ok()) return loaded.status();
  if (absl::Status valid = Validate(*loaded); !valid.ok()) return valid;
  return &*loaded;
}

const Config& New() {
  const absl::StatusOr<Config>& loaded = Loaded();
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s\n", std::string(loaded.status().message()).c_str());
    std::fflush(stderr);
    std::_Exit(2);
  }
  return *loaded;
}

}  // namespace brantix::config
