#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "config/keys.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/tempdir.h"

namespace brantix::config {
namespace {

using ::testing::HasSubstr;

// Serves as a complete main file in the decode and Load tests. Its values have to keep passing
// Validate, and the drop-in test relies on host and level coming through from here unchanged, so
// an edit reaches further than the first test.
constexpr const char* kFull = R"(
[Log]
file = "/var/log/brantix/agent.log"
level = "debug"

[Reporter]
addr = "127.0.0.1:9000"
interval = 30

[Grpc]
host = "127.0.0.1"
port = 8080

[ScriptDownload]
url = "http://127.0.0.1:8000/scripts/"
)";

// What the range tests do not vary: a report address and a script URL that pass.
constexpr const char* kValidBase = "[Log]\n[ScriptDownload]\nurl='http://s/'\n";

TEST(Decode, FullFile) {
  auto cfg = Decode(kFull, "t.toml");
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_EQ(cfg->Log->File, "/var/log/brantix/agent.log");
  EXPECT_EQ(cfg->Log->Level, "debug");
  EXPECT_EQ(cfg->Reporter->Addr, "127.0.0.1:9000");
  EXPECT_EQ(cfg->Reporter->Interval, 30);
  EXPECT_EQ(cfg->Grpc->Host, "127.0.0.1");
  EXPECT_EQ(cfg->Grpc->Port, 8080);
  EXPECT_EQ(cfg->ScriptDownload->Url, "http://127.0.0.1:8000/scripts/");
  EXPECT_TRUE(Validate(*cfg, "t.toml").ok());
}

// Covers the lenient side of decoding: what a file may leave out, add or spell in another letter
// case without an error.
TEST(Decode, MatchingRulesAndPresence) {
  // Other letter cases match; unknown tables and keys are ignored; an empty table is present;
  // absent keys keep empty values; an exact key wins over a case-insensitive one.
  auto cfg = Decode(R"(
[LOG]
FILE = "x"
[reporter]
Interval = 7
retries = 3
[Metrics]
port = "not even an int"
[Grpc]
[scriptdownload]
URL = "u"
)",
                    "t.toml");
  // The string under [Metrics] port does no harm because port is no key of that table: types are
  // checked for known keys, and an unknown one is dropped whatever it holds.
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_EQ(cfg->Log->File, "x");
  EXPECT_EQ(cfg->Log->Level, "");
  EXPECT_EQ(cfg->Reporter->Interval, 7);
  EXPECT_EQ(cfg->Reporter->Addr, "");
  // A bare table header is enough to make the section present, with its fields at their defaults.
  // Validate depends on this to tell a missing table from one that merely lacks keys.
  ASSERT_TRUE(cfg->Grpc.has_value());
  EXPECT_EQ(cfg->Grpc->Port, 0);
  EXPECT_EQ(cfg->ScriptDownload->Url, "u");
  EXPECT_TRUE(cfg->Reporter->OnChange);  // absent: reports follow changes

  // The default is true, so a false here can come from nowhere but the file.
  auto off = Decode("[Reporter]\non_change = false\n", "t.toml");
  ASSERT_TRUE(off.ok()) << off.status();
  EXPECT_FALSE(off->Reporter->OnChange);

  auto only = Decode("[Grpc]\nhost = \"h\"\n", "t.toml");
  ASSERT_TRUE(only.ok());
  EXPECT_FALSE(only->Log.has_value());
  EXPECT_FALSE(only->Reporter.has_value());
  EXPECT_FALSE(only->ScriptDownload.has_value());
}

// One text that must not decode, with the fragment its error has to contain. The name is printed
// on failure to tell the cases apart.
struct BadCase {
  const char* name;
  const char* text;
  const char* want;  // part of the message
};

// Types are not converted into each other: 80.0 is refused for an integer key although it is a
// whole number, and so is "30" in quotes. Type errors name table and key, while syntax errors can
// give just the source and line, as in t.toml:2 for the value missing on the second line.
TEST(Decode, Failures) {
  const BadCase cases[] = {
      {"string interval", "[Reporter]\ninterval = \"30\"\n", "Reporter.interval"},
      {"float port", "[Grpc]\nport = 80.0\n", "Grpc.port"},
      {"string switch", "[Reporter]\non_change = \"no\"\n", "Reporter.on_change (boolean)"},
      {"number file", "[Log]\nfile = 3\n", "Log.file"},
      {"table for int", "[Grpc]\nport = { a = 1 }\n", "Grpc.port"},
      {"section as value", "Log = \"stdout\"\n", "table Log"},
      {"section as array", "[[Log]]\nfile = \"x\"\n", "table Log"},
      {"syntax", "[Log\nfile = \"x\"\n", "t.toml:1"},
      {"bad value", "[Log]\nfile = \n", "t.toml:2"},
  };
  for (const auto& c : cases) {
    auto cfg = Decode(c.text, "t.toml");
    // An assertion rather than an expectation, because the lines below need an error status to
    // take a message from.
    ASSERT_FALSE(cfg.ok()) << c.name;
    EXPECT_THAT(std::string(cfg.status().message()), HasSubstr(c.want)) << c.name;
    EXPECT_THAT(std::string(cfg.status().message()), HasSubstr("t.toml")) << c.name;
  }
}

TEST(Validate, NamesTheMissingTableAndTheBadInterval) {
  // The text is decoded under the name "t" but validated under "t.toml", and the message carries
  // the latter: the prefix comes from the argument of Validate, not from the decoded result.
  auto no_grpc = Decode("[Log]\n[Reporter]\ninterval=1\n[ScriptDownload]\n", "t");
  ASSERT_TRUE(no_grpc.ok());
  // [Reporter] also lacks addr and [ScriptDownload] lacks url here, yet the missing table is what
  // gets reported. The exact comparison thus fixes the order of the checks as well as the words.
  EXPECT_EQ(Validate(*no_grpc, "t.toml").message(), "t.toml: missing table [Grpc]");
  for (const char* interval : {"0", "-5"}) {
    // These texts have no addr, port or url either, so the interval has to be checked before those
    // for the expected message to come out.
    auto cfg = Decode(
        std::string("[Log]\n[Grpc]\n[ScriptDownload]\n[Reporter]\ninterval=") + interval + "\n",
        "t");
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(Validate(*cfg, "t.toml").message(),
              std::string("t.toml: [Reporter] interval must be 1 or more, got ") + interval);
  }
  // An interval the file leaves out stays 0, the default of the field, and that is below the
  // lowest value allowed.
  auto absent = Decode("[Log]\n[Grpc]\n[ScriptDownload]\n[Reporter]\n", "t");
  EXPECT_FALSE(Validate(*absent, "t").ok());
}

TEST(Validate, RefusesValuesOutsideTheirRange) {
  // The port text may carry more [Grpc] lines after a newline: "80\nmax_calls=0" becomes port=80
  // followed by max_calls=0. An empty want means the configuration must pass. The accepted rows
  // sit on the bounds themselves, 1 and 31536000 for the interval, and the refused ones start one
  // step beyond, at 31536001.
  struct Case {
    std::string interval, port, want;
  } cases[] = {
      {"31536000", "65535", ""},
      {"1", "1", ""},
      {"31536001", "8080", "[Reporter] interval must be from 1 to 31536000 seconds, got 31536001"},
      {"9223372036", "8080", "interval must be from 1 to 31536000 seconds, got 9223372036"},
      {"9223372036854775807", "8080", "got 9223372036854775807"},
      {"30", "70000", "[Grpc] port must be from 1 to 65535, got 70000"},
      {"30", "0", ""},  // written: a port the system picks
      {"30", "-1", "[Grpc] port must be from 1 to 65535, got -1"},
      {"30", "80\nmax_calls=1\nmax_queued=0", ""},
      {"30", "80\nmax_calls=0", "[Grpc] max_calls must be from 1 to 65535, got 0"},
      {"30", "80\nmax_queued=-1", "[Grpc] max_queued must be from 0 to 65535, got -1"},
      {"30", "80\nmax_queued=65536", "[Grpc] max_queued must be from 0 to 65535, got 65536"},
  };
  for (const Case& c : cases) {
    // A TOML key belongs to the last header above it, so the base has to come first with its url,
    // and the port last, where added lines still fall into [Grpc].
    auto cfg = Decode(std::string(kValidBase) + "[Reporter]\naddr='m:1'\ninterval=" + c.interval +
                          "\n[Grpc]\nport=" + c.port + "\n",
                      "t");
    ASSERT_TRUE(cfg.ok()) << c.interval;
    absl::Status s = Validate(*cfg, "t");
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.interval << " " << c.port << ": " << s;
    } else {
      // No separate check that the status is an error is needed: an OK status has an empty
      // message, which cannot contain the wanted text.
      EXPECT_THAT(std::string(s.message()), HasSubstr(c.want));
    }
  }
  // A [Grpc] table without a port is refused: 0 counts only when written.
  auto absent =
      Decode(std::string(kValidBase) + "[Reporter]\naddr='m:1'\ninterval=30\n[Grpc]\n", "t");
  ASSERT_TRUE(absent.ok());
  // Port is 0 here just as in the written case that passes above, so the number alone cannot
  // decide; PortGiven is what differs.
  EXPECT_EQ(Validate(*absent, "t").message(), "t: [Grpc] port must be from 1 to 65535, got 0");
}

// The one-letter values name no real files. Valid rows still pass because Validate looks at which
// keys are set together and leaves opening certificates and keys to the TLS code.
TEST(Validate, TlsKeysMustMakeSenseTogether) {
  struct Case {
    std::string grpc, reporter, want;  // want empty: valid
  } cases[] = {
      {"", "", ""},
      {"tls_cert='c'\ntls_key='k'", "", ""},
      {"tls_cert='c'\ntls_key='k'\nclient_ca='a'\nclient_names=['m.example']", "", ""},
      {"", "tls_ca='a'\ntls_cert='c'\ntls_key='k'\ntls_server_name='m'", ""},
      {"tls_cert='c'", "", "[Grpc] tls_cert needs tls_key"},
      {"tls_key='k'", "", "[Grpc] tls_key needs tls_cert"},
      {"client_ca='a'", "", "[Grpc] client_ca needs tls_cert and tls_key"},
      {"tls_cert='c'\ntls_key='k'\nclient_names=['m']", "", "[Grpc] client_names needs client_ca"},
      {"tls_cert='c'\ntls_key='k'\nclient_ca='a'\nclient_names=['']", "",
       "[Grpc] client_names holds an empty name"},
      {"", "tls_cert='c'\ntls_ca='a'", "[Reporter] tls_cert needs tls_key"},
      {"", "tls_key='k'", "[Reporter] tls_key needs tls_cert"},
      {"", "tls_cert='c'\ntls_key='k'", "[Reporter] tls_cert needs tls_ca"},
      {"", "tls_server_name='m'", "[Reporter] tls_server_name needs tls_ca"},
  };
  for (const Case& c : cases) {
    // The same key names exist in both tables, so position decides their meaning: the reporter
    // lines must stand before the [Grpc] header and the grpc lines after it. Otherwise a tls_cert
    // would be taken for the wrong table.
    auto cfg = Decode(std::string(kValidBase) + "[Reporter]\naddr='m:1'\ninterval=1\n" +
                          c.reporter + "\n[Grpc]\nport=1\n" + c.grpc + "\n",
                      "t");
    ASSERT_TRUE(cfg.ok()) << c.grpc << c.reporter << cfg.status();
    absl::Status s = Validate(*cfg, "t");
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.grpc << c.reporter << ": " << s;
    } else {
      EXPECT_THAT(std::string(s.message()), HasSubstr(c.want));
    }
  }
  // A single string is not taken as a list of one. This is a type error, so it comes from Decode
  // and Validate is never reached.
  auto names = Decode("[Grpc]\nclient_names = 'one'\n", "t");
  EXPECT_THAT(std::string(names.status().message()),
              HasSubstr("Grpc.client_names (array of strings)"));
  auto ok = Decode("[Grpc]\nclient_names = ['a', 'b']\n", "t");
  ASSERT_TRUE(ok.ok());
  EXPECT_THAT(ok->Grpc->ClientNames, ::testing::ElementsAre("a", "b"));
}

// Unlike [Reporter], a client certificate is accepted here without tls_ca, since the system's CAs
// apply when none is given. The row with HTTPS in capitals shows that the scheme is compared
// regardless of case.
TEST(Validate, DownloadTlsKeysNeedEachOtherAndAnHttpsUrl) {
  struct Case {
    std::string download, want;  // want empty: valid
  } cases[] = {
      {"url='https://s/'\ntls_ca='a'", ""},
      {"url='https://s/'\ntls_cert='c'\ntls_key='k'", ""},
      {"url='HTTPS://s/'\ntls_ca='a'\ntls_cert='c'\ntls_key='k'", ""},
      {"url='https://s/'\ntls_cert='c'", "[ScriptDownload] tls_cert needs tls_key"},
      {"url='https://s/'\ntls_key='k'", "[ScriptDownload] tls_key needs tls_cert"},
      {"url='http://s/'\ntls_ca='a'",
       "[ScriptDownload] tls_ca is for an https url, but url is \"http://s/\""},
      {"url='http://s/'\ntls_cert='c'\ntls_key='k'", "[ScriptDownload] tls_cert is for an https"},
  };
  for (const Case& c : cases) {
    // The shared base is not used because it already has a [ScriptDownload] table, and TOML
    // refuses a second header of the same name. The table stands last so that each row can supply
    // its own url and TLS keys.
    auto cfg = Decode(
        "[Log]\n[Reporter]\naddr='m:1'\ninterval=1\n[Grpc]\nport=1\n"
        "[ScriptDownload]\n" +
            c.download + "\n",
        "t");
    ASSERT_TRUE(cfg.ok()) << c.download << cfg.status();
    absl::Status s = Validate(*cfg, "t");
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.download << ": " << s;
    } else {
      EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument) << c.download;
      EXPECT_THAT(std::string(s.message()), HasSubstr(c.want)) << c.download;
    }
  }
}

// Both ends of each range are tried as valid values: 0 and 1000 passes, 0 and 4294967296 MiB (2 to
// the power of 32), 1 and 100000 domains. The valid rows also show that [Metrics] may be present
// without an addr.
TEST(Validate, ReportAndMetricsBoundsOfTheNewKeys) {
  struct Case {
    std::string reporter, metrics, want;  // want empty: valid
  } cases[] = {
      {"keep_stale_passes = 0\nreserved_mem_mib = 0", "per_domain = true\nmax_domains = 1", ""},
      {"keep_stale_passes = 1000\nreserved_mem_mib = 4294967296", "max_domains = 100000", ""},
      {"keep_stale_passes = -1", "", "[Reporter] keep_stale_passes must be from 0 to 1000, got -1"},
      {"keep_stale_passes = 1001", "", "[Reporter] keep_stale_passes must be from 0 to 1000"},
      {"reserved_mem_mib = -5", "", "[Reporter] reserved_mem_mib must be from 0 to 4294967296"},
      {"", "max_domains = 0", "[Metrics] max_domains must be from 1 to 100000, got 0"},
  };
  for (const Case& c : cases) {
    auto cfg = Decode(std::string(kValidBase) + "[Reporter]\naddr='m:1'\ninterval=1\n" +
                          c.reporter + "\n[Grpc]\nport=1\n[Metrics]\n" + c.metrics + "\n",
                      "t");
    ASSERT_TRUE(cfg.ok()) << c.reporter << c.metrics << cfg.status();
    absl::Status s = Validate(*cfg, "t");
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.reporter << c.metrics << ": " << s;
    } else {
      EXPECT_THAT(std::string(s.message()), HasSubstr(c.want));
    }
  }
  // Empty tables make both sections present, so the defaults can be read without going through
  // Validate, which would refuse this text for its missing tables.
  auto defaults = Decode("[Reporter]\n[Metrics]\n", "t");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->Reporter->KeepStalePasses, 3);
  EXPECT_EQ(defaults->Reporter->ReservedMemMib, 0);
  EXPECT_FALSE(defaults->Metrics->PerDomain);
  EXPECT_EQ(defaults->Metrics->MaxDomains, 1000);
}

// Load puts the path into its own message, so the caller can print the status as it is. A folder
// exists and yet is no configuration file, which gives a different message from a missing path.
TEST(Load, ReadFailuresNameThePath) {
  auto missing = Load("/nonexistent/brantix.toml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(),
            "open /nonexistent/brantix.toml: no such file or directory");
  auto dir = Load(std::filesystem::temp_directory_path().string());
  ASSERT_FALSE(dir.ok());
  EXPECT_THAT(std::string(dir.status().message()), HasSubstr("not a regular file"));
}

// Only a regular file of bounded size is read: a FIFO would block the reader for ever and a
// device could feed it without end.
TEST(Load, RefusesWhatIsNotABoundedRegularFile) {
  testing::TempDir dir;
  std::string fifo = dir.Join("fifo.toml");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string zero = dir.Join("zero.toml");
  // The expected message names the link itself, the path the caller gave, and not the device
  // behind it.
  std::filesystem::create_symlink("/dev/zero", zero);
  for (const std::string& path : {fifo, zero}) {
    auto cfg = Load(path);
    ASSERT_FALSE(cfg.ok()) << path;
    EXPECT_EQ(cfg.status().message(), "open " + path + ": not a regular file");
  }
  // One byte above the bound of 16777216. A run of # is a valid TOML comment, so the size is the
  // sole reason this text can be refused.
  std::string big = dir.WriteFile("big.toml", std::string(kMaxFileSize + 1, '#'));
  auto cfg = Load(big);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.status().message(), "read " + big + ": file larger than 16777216 bytes");
  // Drop-ins each under the bound but too much together: the one that passes it is named.
  std::string main = dir.WriteFile("c.toml", kFull);
  // Each file holds 6 MiB, well below the bound for one file. The main file with a.toml and b.toml
  // comes to a little over 12 MiB and fits into the 16 MiB for all; c.toml brings it to over 18
  // MiB and is therefore the one named.
  for (const char* name : {"config.d/a.toml", "config.d/b.toml", "config.d/c.toml"}) {
    dir.WriteFile(name, std::string(6 << 20, '#'));
  }
  cfg = Load(main);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.status().message(), dir.Join("config.d/c.toml") +
                                        ": the configuration files hold more than 16777216 "
                                        "bytes in all");
}

// Site settings in config.d override the main file key by key, in lexical order of the files;
// messages name the file that set the value.
TEST(Load, DropInsOverrideKeyByKeyInLexicalOrder) {
  testing::TempDir dir;
  std::string main = dir.WriteFile("config.toml", kFull);
  // Written before 10-base.toml on purpose of the check: the order of creation is the reverse of
  // the lexical order, so one cannot pass for the other.
  dir.WriteFile("config.d/20-site.toml", "[Reporter]\naddr = \"mgmt.example:9443\"\n");
  dir.WriteFile("config.d/10-base.toml",
                "[Reporter]\naddr = \"first.example:1\"\ninterval = 60\n[grpc]\nPORT = 9000\n");
  // This file and the hidden one below hold broken TOML, so Load would fail if it read either. The
  // first is skipped for its ending, the second for its leading dot although it ends in .toml.
  dir.WriteFile("config.d/30-notes.txt", "not toml at all [");
  dir.WriteFile("config.d/.40-hidden.toml", "not toml at all [");
  auto loaded = Load(main);
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  EXPECT_THAT(loaded->files, ::testing::ElementsAre(main, dir.Join("config.d/10-base.toml"),
                                                    dir.Join("config.d/20-site.toml")));
  const Config& c = loaded->config;
  EXPECT_EQ(c.Reporter->Addr, "mgmt.example:9443");  // the later file
  EXPECT_EQ(c.Reporter->Interval, 60);               // a key only the earlier drop-in names
  EXPECT_EQ(c.Grpc->Host, "127.0.0.1");              // a key no drop-in names
  // The drop-in wrote [grpc] and PORT, and the value still replaced the port of the main file's
  // [Grpc]: tables are merged under their known names, not as spelled.
  EXPECT_EQ(c.Grpc->Port, 9000);
  EXPECT_EQ(c.Log->Level, "debug");
  EXPECT_TRUE(Validate(c, loaded->origins).ok());
  EXPECT_EQ(loaded->origins.Of("Reporter", "addr"), dir.Join("config.d/20-site.toml"));
  EXPECT_EQ(loaded->origins.Of("Grpc", "host"), main);
  // Origins are looked up by the known names too, so Grpc and port find the file that wrote them
  // in other letter cases.
  EXPECT_EQ(loaded->origins.Of("Grpc", "port"), dir.Join("config.d/10-base.toml"));
  // A key no file set: the last file that named its table.
  EXPECT_EQ(loaded->origins.Of("Grpc", "max_calls"), dir.Join("config.d/10-base.toml"));
  EXPECT_EQ(loaded->origins.Of("Log", "level"), main);

  // A written 0 overrides like any other value and is not taken as absent: interval goes from 30
  // in the main file to 60 and then to 0. Load still succeeds because the type is right; the range
  // is left to Validate, which blames this file and not the earlier ones.
  dir.WriteFile("config.d/50-bad.toml", "[Reporter]\ninterval = 0\n");
  loaded = Load(main);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(Validate(loaded->config, loaded->origins).message(),
            dir.Join("config.d/50-bad.toml") + ": [Reporter] interval must be 1 or more, got 0");
  // A wrong type, in contrast, fails in Load itself. The position 2:8 points at the value: in the
  // second line, port = "x", the opening quote is the eighth character.
  dir.WriteFile("config.d/60-broken.toml", "[Grpc]\nport = \"x\"\n");
  EXPECT_EQ(
      Load(main).status().message(),
      dir.Join("config.d/60-broken.toml") + ":2:8: cannot decode string into Grpc.port (integer)");
  // Removed so that its type error cannot be what the next Load reports.
  std::filesystem::remove(dir.Join("config.d/60-broken.toml"));
  // A folder whose name matches *.toml is an error and is not skipped like the notes file, so a
  // drop-in that cannot be read does not go unnoticed.
  std::filesystem::create_directory(dir.Join("config.d/70-dir.toml"));
  EXPECT_EQ(Load(main).status().message(),
            "open " + dir.Join("config.d/70-dir.toml") + ": not a regular file");
}

// A drop-in rewritten in place (truncated, then written in one go) while it is read is taken as
// one version, never the start of one: its first and its last key always agree. (Between the
// truncation and the write it is empty for a moment, and may be taken so.)
TEST(Load, ADropInRewrittenInPlaceIsNeverTakenHalfWritten) {
  testing::TempDir dir;
  std::string main = dir.WriteFile("config.toml", kFull);
  std::string padding;
  while (padding.size() < (1u << 20)) padding += "# a comment that makes the file long\n";
  auto text = [&](int n) {
    return "[Reporter]\ninterval = " + std::to_string(n) + "\n" + padding +
           "reserved_mem_mib = " + std::to_string(n) + "\n";
  };
  const std::string drop_in = dir.WriteFile("config.d/50-site.toml", text(1111));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      const std::string t = text(i % 2 ? 2222 : 1111);
      int fd = open(drop_in.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) break;
      [[maybe_unused]] ssize_t n = write(fd, t.data(), t.size());
      close(fd);
    }
  });
  int torn = 0;
  for (int i = 0; i < 200; ++i) {
    absl::StatusOr<Loaded> loaded = Load(main);
    if (!loaded.ok()) {
      EXPECT_THAT(std::string(loaded.status().message()),
                  HasSubstr("the file kept changing while it was read"));
      continue;
    }
    const ReporterSection& r = *loaded->config.Reporter;
    // The empty moment, or a writer that stood still half-way (a busy machine): a prefix of
    // one version, which no reader can tell from a file written so. What must never be taken is
    // a mix of two versions.
    if (r.ReservedMemMib == 0) continue;
    if (r.Interval != r.ReservedMemMib) ++torn;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0);
  absl::StatusOr<Loaded> still = Load(main);
  ASSERT_TRUE(still.ok()) << still.status();
  EXPECT_EQ(still->config.Reporter->Interval, still->config.Reporter->ReservedMemMib);
  EXPECT_NE(still->config.Reporter->Interval, 30);
}

// The drop-in folder is optional: its absence is neither an error nor a warning.
TEST(Load, WithoutADropInFolderOnlyTheMainFile) {
  testing::TempDir dir;
  std::string main = dir.WriteFile("c.toml", kFull);
  auto loaded = Load(main);
  ASSERT_TRUE(loaded.ok());
  EXPECT_THAT(loaded->files, ::testing::ElementsAre(main));
  EXPECT_TRUE(loaded->warnings.empty());
  EXPECT_EQ(DropInDir(main), dir.Join("config.d"));
  // A bare file name has no folder part, and the result stays relative to the working directory
  // instead of gaining a leading slash.
  EXPECT_EQ(DropInDir("c.toml"), "config.d");
}

// Names no part of the agent reads are warned about where they stand, with the name that was
// probably meant; they change nothing else.
TEST(Decode, UnknownNamesAreWarnedAboutWithTheClosestKnownOne) {
  auto loaded = DecodeAll({{"a.toml", "[Reporter]\nintervall = 30\naddr = 'm:1'\n[Reportr]\n"},
                           {"b.toml", "\n[Grpc]\nmax_call = 3\nzzz = 1\n[Extra]\n"}});
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  // Warnings follow the order of the texts and of the lines within each. A suggestion is added
  // when a known name is close enough; zzz and [Extra] resemble none and get the plain message.
  EXPECT_THAT(loaded->warnings,
              ::testing::ElementsAre(
                  "a.toml:2: [Reporter] intervall: unknown key; did you mean interval?",
                  "a.toml:4: [Reportr]: unknown table; did you mean [Reporter]?",
                  "b.toml:3: [Grpc] max_call: unknown key; did you mean max_calls?",
                  "b.toml:4: [Grpc] zzz: unknown key", "b.toml:5: [Extra]: unknown table"));
  EXPECT_EQ(loaded->config.Reporter->Addr, "m:1");
  // The suggested name is never applied: the 30 under the misspelt key is dropped and Interval
  // keeps its default 0, which Validate would refuse.
  EXPECT_EQ(loaded->config.Reporter->Interval, 0);
}

// What cannot work is refused before anything starts, naming the key, the value and why.
TEST(Validate, RefusesAddressesAndUrlsThatCannotWork) {
  // Here reporter has to bring its own addr, as the fixed text supplies none, and extra can open a
  // further table. The report address needs a host while the metrics address may leave it out, so
  // ':9090' is refused for the one and ':9181' accepted for the other.
  struct Case {
    std::string reporter, extra, want;  // want empty: valid
  } cases[] = {
      {"addr='mgmt.example:9090'", "", ""},
      {"addr='[2001:db8::1]:9090'\nip='2001:db8::5'", "", ""},
      {"addr='10.0.0.1:1'\nip='auto'", "[Metrics]\naddr=':9181'", ""},
      // A listening address may take port 0: one the system picks.
      {"addr='m:1'", "[Metrics]\naddr='127.0.0.1:0'", ""},
      {"addr=''", "", "[Reporter] addr must be host:port, got \"\" (no port)"},
      {"addr='garbage'", "", "[Reporter] addr must be host:port, got \"garbage\" (no port)"},
      {"addr=':9090'", "", "[Reporter] addr must be host:port, got \":9090\" (no host)"},
      {"addr='m:99999'", "", "(port must be from 1 to 65535)"},
      {"addr='m:0'", "", "(port must be from 1 to 65535)"},
      {"addr='m:http'", "", "(port must be from 1 to 65535)"},
      {"addr='2001:db8::1:9090'", "", "(an IPv6 host goes in brackets)"},
      {"addr='http://10.0.0.1:9090/'", "",
       "[Reporter] addr must be host:port, got \"http://10.0.0.1:9090/\" (a URL; write host:port "
       "without the scheme, as \"10.0.0.1:9090\")"},
      {"addr='m:1'", "[Metrics]\naddr='http://127.0.0.1:9181'",
       "(a URL; write [host]:port without the scheme, as \"127.0.0.1:9181\")"},
      {"addr='m:1'\nip='host.example'", "",
       "[Reporter] ip must be \"auto\" or an IP address, got \"host.example\""},
      {"addr='m:1'", "[Metrics]\naddr='9181'", "[Metrics] addr must be [host]:port, got \"9181\""},
      {"addr='m:1'", "[Metrics]\naddr='h:70000'", "[Metrics] addr must be [host]:port"},
  };
  for (const Case& c : cases) {
    // [Reporter] comes last so that the row's keys fall into it before extra starts [Metrics].
    auto cfg = Decode(
        "[Log]\n[ScriptDownload]\nurl='http://s/'\n[Grpc]\nport=1\n[Reporter]\n"
        "interval=1\n" +
            c.reporter + "\n" + c.extra + "\n",
        "t");
    ASSERT_TRUE(cfg.ok()) << c.reporter << cfg.status();
    absl::Status s = Validate(*cfg, "t");
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.reporter << ": " << s;
    } else {
      EXPECT_THAT(std::string(s.message()), HasSubstr(c.want)) << c.reporter;
      // Whatever the reason, the message has to open with the source and then the table in
      // brackets, so that a reader knows where to look.
      EXPECT_THAT(std::string(s.message()), ::testing::StartsWith("t: [")) << c.reporter;
    }
  }
  for (std::string url : {"", "ftp://s/", "/opt/scripts/", "httpx://s/"}) {
    auto cfg = Decode(
        "[Log]\n[Grpc]\nport=1\n[Reporter]\ninterval=1\naddr='m:1'\n"
        "[ScriptDownload]\nurl='" +
            url + "'\n",
        "t");
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(Validate(*cfg, "t").message(),
              "t: [ScriptDownload] url must begin with http:// or https://, got \"" + url + "\"");
  }
}

// The keys the documentation describes are the keys the agent knows: the README's table of keys
// with its paragraph of TLS keys, and the manual page's sections.
using KeyNames = std::set<std::pair<std::string, std::string>>;

std::string SourceFile(const std::string& name) {
  std::ifstream in(std::string(BRANTIX_SOURCE_DIR) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "`x`" at the start of `text`, else "".
std::string Quoted(std::string_view text) {
  if (text.empty() || text[0] != '`') return "";
  const size_t end = text.find('`', 1);
  return end == std::string_view::npos ? "" : std::string(text.substr(1, end - 1));
}

KeyNames ReadmeKeys(const std::string& readme) {
  KeyNames keys;
  std::istringstream in(readme);
  std::string line, table;
  bool in_table = false;
  while (std::getline(in, line)) {
    if (line == "| table | key | meaning |") {
      in_table = true;
      continue;
    }
    if (in_table && line.rfind('|', 0) != 0) in_table = false;
    if (in_table && line.rfind("|---", 0) != 0) {
      // "| `[Log]` | `file` | ..." or "| | `level` | ..."
      const size_t second = line.find(" | ", 1);
      if (std::string t = Quoted(std::string_view(line).substr(2)); !t.empty()) {
        table = t.substr(1, t.size() - 2);
      }
      keys.emplace(table, Quoted(std::string_view(line).substr(second + 3)));
    }
    if (line.rfind("Optional TLS keys", 0) == 0) {
      // A paragraph: "`[Grpc]` `tls_cert`, `tls_key`; `[Reporter]` `tls_ca`, ..."
      std::string para = line, next;
      while (std::getline(in, next) && !next.empty()) para += " " + next;
      const size_t colon = para.find(':');
      for (size_t at = para.find('`', colon); at != std::string::npos;
           at = para.find('`', para.find('`', at + 1) + 1)) {
        std::string q = Quoted(std::string_view(para).substr(at));
        if (q.empty()) break;
        if (q[0] == '[') {
          table = q.substr(1, q.size() - 2);
        } else {
          keys.emplace(table, q);
        }
      }
    }
  }
  return keys;
}

KeyNames ManualKeys(const std::string& page) {
  KeyNames keys;
  std::istringstream in(page);
  std::string line, table;
  bool after_tp = false;
  while (std::getline(in, line)) {
    if (line.rfind(".SH [", 0) == 0) table = line.substr(5, line.size() - 6);
    // ".B name", or ".BR name ", " other" for two keys described together.
    if (after_tp && !table.empty() && line.rfind(".B", 0) == 0) {
      std::istringstream words(line.substr(line.find(' ')));
      std::string word;
      while (words >> word) {
        if (word[0] != '"') keys.emplace(table, word);
      }
    }
    after_tp = line == ".TP";
  }
  return keys;
}

TEST(Keys, TheDocumentationDescribesEveryKeyAndNoOther) {
  KeyNames known;
  for (const Key& k : Keys()) known.emplace(k.table, k.name);
  ASSERT_GT(known.size(), 30u);
  EXPECT_EQ(ReadmeKeys(SourceFile("README.md")), known);
  EXPECT_EQ(ManualKeys(SourceFile("doc/brantix.toml.5")), known);
  // The parsers see a key that is missing.
  EXPECT_NE(ReadmeKeys("| table | key | meaning |\n|---|---|---|\n| `[Log]` | `file` | x |\n"),
            known);
}

}  // namespace
}  // namespace brantix::config
