// brantixctl: the operator's tool for an agent's control service, its health and its reports.

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CLI/CLI.hpp"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "agent.grpc.pb.h"
#include "control.grpc.pb.h"
#include "ctl/ctl.h"
#include "google/protobuf/stubs/logging.h"
#include "google/protobuf/unknown_field_set.h"
#include "google/protobuf/util/json_util.h"
#include "grpc/support/log.h"
#include "grpcpp/grpcpp.h"
#include "grpcpp/impl/codegen/client_unary_call.h"
#include "health.grpc.pb.h"
#include "pkg/digest/digest.h"
#include "pkg/logx/json.h"
#include "pkg/proto/reporter/report.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/utf8.h"
#include "reporter.pb.h"
#include "version.h"

namespace {

using brantix::ctl::Globals;
using brantix::ctl::kCallFailed;
using brantix::ctl::kOk;
using brantix::ctl::kUsage;

// A usage error found after parsing (a bad duration, a file to hash that cannot be read).
int Usage(const std::string& why) {
  // Standard output stays free of errors, so a script that reads the answer from it is not
  // confused by them.
  std::fprintf(stderr, "%s\nRun with --help for more information.\n", why.c_str());
  return kUsage;
}

// The id the agent gave the call (its log entries carry it as "call"), when it sent one.
std::string CallId(const grpc::ClientContext& c) {
  // Both sets are searched because a call that fails before any answer may carry its metadata in
  // the trailers alone. The call must have finished before this is used.
  for (const auto* md : {&c.GetServerInitialMetadata(), &c.GetServerTrailingMetadata()}) {
    auto it = md->find("brantix-call-id");
    // gRPC's string reference is not null-terminated, so the length is passed along.
    if (it != md->end()) return std::string(it->second.data(), it->second.size());
  }
  return "";
}

// A failed call in one line ("UNKNOWN: exit status 1"), then the call's id when the agent gave
// one, so that its log entries can be found.
// The x-request-id the VM operations and drains are sent with (--request-id, or one made here).
std::string request_id;

// Without a context just the status line is printed. The request id is printed only next to a call
// id, that is, when the agent's answer shows that the call reached it. The result is kCallFailed
// in each case, so callers can return it directly.
int Failed(const grpc::Status& status, const grpc::ClientContext* c = nullptr) {
  std::fprintf(stderr, "%s\n",
               std::string(brantix::reporter_proto::FromGrpcStatus(status).message()).c_str());
  // The ids the agent's log and audit trail know the call by, when it got that far.
  if (std::string id = c != nullptr ? CallId(*c) : ""; !id.empty()) {
    std::fprintf(stderr, "call id: %s\n", id.c_str());
    if (!request_id.empty()) std::fprintf(stderr, "request id: %s\n", request_id.c_str());
  }
  return kCallFailed;
}

// A control call's answer, taken as bytes and decoded here, so that one that does not decode
// (a text field that is not valid UTF-8, from an agent that sends one) is shown as it came, not
// lost in gRPC's "No message returned".
struct Answer {
  // The outcome of the call itself. The other two fields carry meaning only when it is OK.
  grpc::Status status;
  bool decoded = false;
  std::string bytes;
};

// Sends the request as ready-made bytes and takes the reply the same way, which leaves the
// decoding to this function. Each VM operation goes through here and passes its result to Print.
// The response is filled in only when the call succeeded, and the context must be a fresh one.
template <typename Req, typename Resp>
Answer Call(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
            grpc::ClientContext* c, const Req& req, Resp* resp) {
  std::string wire = req.SerializeAsString();
  grpc::Slice slice(wire);
  grpc::ByteBuffer out(&slice, 1), in;
  Answer a;
  // RpcMethod keeps the pointer to the name, not a copy; the caller's string lives until this
  // blocking call returns.
  a.status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel.get(),
      grpc::internal::RpcMethod(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC), c, out,
      &in);
  // There are no reply bytes to decode here, so decoded stays false; Print therefore has to look
  // at the status first.
  if (!a.status.ok()) return a;
  std::vector<grpc::Slice> slices;
  if (in.Dump(&slices).ok()) {
    // A reply may arrive in several slices, while the parser below wants one contiguous string.
    for (const grpc::Slice& sl : slices)
      a.bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  }
  // False for broken wire data and also for a proto3 string field that is not valid UTF-8. The
  // bytes are kept either way for Undecodable.
  a.decoded = resp->ParseFromString(a.bytes);
  return a;
}

// An answer that does not decode, field by field, its bytes escaped where they are not text.
template <typename Resp>
int Undecodable(const std::string& bytes) {
  // The response type serves only to give names to field numbers; no message of that type is
  // filled here.
  const google::protobuf::Descriptor* d = Resp::descriptor();
  std::fprintf(stderr,
               "the agent answered, but its %s does not decode (a text that is not valid "
               "UTF-8?); as it came:\n",
               d->full_name().c_str());
  google::protobuf::UnknownFieldSet fields;
  // An unknown field set is read without a schema, so it makes no check of UTF-8 and accepts the
  // bytes that the typed parse refused.
  fields.ParseFromString(bytes);
  for (int i = 0; i < fields.field_count(); ++i) {
    const google::protobuf::UnknownField& f = fields.field(i);
    // The wire holds numbers, not names. A number that the type does not have is shown as, for
    // example, "field 7".
    const google::protobuf::FieldDescriptor* known = d->FindFieldByNumber(f.number());
    std::string name = known ? known->name() : "field " + std::to_string(f.number());
    // Negative int32 and int64 values travel as large unsigned varints: 18446744073709551615 is
    // turned back into -1 by the cast. A length-delimited field may be text, bytes or a nested
    // message, which the wire does not tell apart, so it is shown as escaped text. Fixed-width
    // fields and groups are named without their value.
    std::string value = f.type() == google::protobuf::UnknownField::TYPE_VARINT
                            ? std::to_string(static_cast<int64_t>(f.varint()))
                        : f.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED
                            ? brantix::sys::Printable(f.length_delimited())
                            : "(not shown)";
    std::fprintf(stderr, "  %s: %s\n", name.c_str(), value.c_str());
  }
  return kCallFailed;
}

// The answer: its message as the agent returned it, or the whole response as JSON.
template <typename Resp>
int Print(const Globals& g, const grpc::ClientContext& c, const Answer& answer, const Resp& resp) {
  // The order of these checks matters: a failed call also has decoded false and would otherwise be
  // reported as an answer that does not decode.
  if (!answer.status.ok()) return Failed(answer.status, &c);
  if (!answer.decoded) return Undecodable<Resp>(answer.bytes);
  if (g.json) {
    google::protobuf::util::JsonPrintOptions opts;
    // Fields at zero or empty are printed too, so a script finds the same keys in each answer.
    opts.always_print_primitive_fields = true;
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(resp, &json, opts);
    std::printf("%s\n", json.c_str());
  } else {
    // Written by length and without a format string, so a zero byte or a percent sign in the
    // message comes out unchanged. No newline is added.
    std::fwrite(resp.message().data(), 1, resp.message().size(), stdout);
  }
  return kOk;
}

void Deadline(const Globals& g, grpc::ClientContext& c) {
  // gRPC takes a point in time, not a span, so each context gets the full timeout counted from
  // this call. The parsed --timeout must be in g before.
  c.set_deadline(brantix::sys::WallNow() + g.timeout);
}

// The fields a script-driven request may carry, bound to CLI11 options as a command declares them.
struct ScriptArgs {
  // Each command binds the fields it offers and the others stay empty. The options write into
  // these strings during the parse, so the struct must outlive it.
  std::string script, md5, md5_of, sha256_of, domain, uuid, ip_nm, cpu, memory, disk, os, mac1,
      mac2, mac3, gw, idc, usage, secusage;
  // --md5 as given, or computed from --md5-of (MD5) or --sha256-of ({SHA-256}HEX).
  absl::StatusOr<std::string> Md5() const {
    // A digest given by hand is passed on as typed; its form is not checked here.
    if (md5_of.empty() && sha256_of.empty()) return md5;
    // The command line lets at most one source through, so this choice is not ambiguous:
    // --sha256-of selects SHA-256, otherwise --md5-of selects MD5.
    const bool sha = !sha256_of.empty();
    absl::StatusOr<std::string> digest =
        brantix::digest::File(sha ? sha256_of : md5_of, sha ? brantix::digest::Algorithm::kSHA256
                                                            : brantix::digest::Algorithm::kMD5);
    if (!digest.ok()) {
      return absl::InvalidArgumentError((sha ? "--sha256-of: " : "--md5-of: ") +
                                        std::string(digest.status().message()));
    }
    // The prefix names the algorithm inside the one md5 field: a SHA-256 file digest is sent as
    // {SHA-256} followed by its hex digits, an MD5 one as the bare digits.
    return sha ? "{SHA-256}" + *digest : *digest;
  }
};

// Adds the options shared by the four script commands: the required script name and exactly one
// source for its digest.
void AddScript(CLI::App* cmd, ScriptArgs& a) {
  cmd->add_option("--script", a.script, "the script's name in the agent's script folder")
      ->required();
  auto* md5 = cmd->add_option("--md5", a.md5,
                              "the digest the script must have: 32 hex digits (MD5), or "
                              "{SHA-256}HEX or {SHA-512}HEX");
  auto* of =
      cmd->add_option("--md5-of", a.md5_of, "compute --md5 from this local copy of the script");
  auto* sha = cmd->add_option("--sha256-of", a.sha256_of,
                              "compute --md5 as {SHA-256}HEX from this local copy of the script");
  // These exclusions allow at most one of the three, and the callback below demands at least one.
  md5->excludes(of)->excludes(sha);
  of->excludes(md5)->excludes(sha);
  sha->excludes(md5)->excludes(of);
  // CLI11 runs this once the command has been parsed. The option pointers are captured by value
  // because they are locals here, while the options themselves belong to the command. The
  // exception is a ParseError, so Run ends with kUsage.
  cmd->callback([md5, of, sha] {
    if (md5->count() + of->count() + sha->count() == 0) {
      throw CLI::RequiredError("--md5, --md5-of or --sha256-of");
    }
  });
}

// The command line's whole run; main only adds a last word for what nothing else caught.
int Run(int argc, char** argv) {
  // The options below are bound to locals of this function, which the parse fills in. After it,
  // the commands that need no agent are handled first, then the channel and the call's context are
  // made, and each remaining command returns from its own branch.
  CLI::App app{
      "brantixctl: operate a brantix agent: VM operations, health, reports.\n"
      "Example: brantixctl --addr 10.0.0.5:8080 power start 3f2c6a6e-0000-4000-8000-000000000001"};
  // Exactly one command is required. The end of this function relies on it: what is not handled by
  // an earlier branch can only be recreate.
  app.require_subcommand(1);
  Globals g;
  // Kept as text until ParseDuration has checked its form and range; g.timeout is set from it
  // later.
  std::string timeout = "330s";
  app.add_option("--addr", g.addr, "the agent's control address HOST:PORT")->capture_default_str();
  app.add_option("--timeout", timeout, "deadline of the call (500ms, 10s, 5m)")
      ->capture_default_str();
  app.add_option("--tls-ca", g.tls_ca, "PEM CA bundle to verify the agent with (TLS)");
  app.add_option("--tls-cert", g.tls_cert, "PEM client certificate (mutual TLS)");
  app.add_option("--tls-key", g.tls_key, "PEM private key of --tls-cert");
  app.add_option("--tls-server-name", g.tls_server_name,
                 "the name to check in the agent's certificate");
  app.add_flag("--json", g.json, "print the answer as one JSON object");
  std::string idempotency_key;
  app.add_option("--idempotency-key", idempotency_key,
                 "a VM operation with this key runs once: a retry within the agent's "
                 "[Grpc] replay_seconds gets the first answer again");
  // Bound to the variable outside this function, so that Failed can print the id without being
  // handed it.
  app.add_option("--request-id", request_id,
                 "the x-request-id of a VM operation or drain (at most 128 visible ASCII "
                 "characters; absent: one is made and printed under an error)");
  bool verbose = false;
  app.add_flag("--verbose", verbose,
               "also show gRPC's and protobuf's own log lines (connection and handshake errors)");

  std::string action, uuid;
  auto* power = app.add_subcommand("power",
                                   "start, reset or power off a domain (OperationVM)\n"
                                   "Example: brantixctl power reboot UUID");
  // The set is checked here because the word is later turned into the action's name by adding a
  // suffix.
  power->add_option("action", action, "start, reboot or shutdown")
      ->required()
      ->check(CLI::IsMember({"start", "reboot", "shutdown"}));
  power->add_option("uuid", uuid, "the domain's UUID")->required();

  // One set per command, so that options of the same name, such as --uuid in create and delete, do
  // not share a variable.
  ScriptArgs create_a, delete_a, scale_a, recreate_a;
  auto* create = app.add_subcommand(
      "create",
      "create a VM with a provisioning script (CreateVM)\n"
      "Example: brantixctl create --script create.sh --md5-of ./create.sh --uuid U --cpu 2");
  AddScript(create, create_a);
  // Every field is handed to the script verbatim as one argument, in this order (an option left
  // out is an empty argument); the agent reads none of them. The forms named are the usual ones.
  struct Field {
    const char* name;
    std::string* value;
    const char* help;
  };
  // Numbers the arguments in the help text by their place in the list: --uuid is argument 6 of
  // create but 3 of recreate. Moving an entry changes this number, not the request, whose fields
  // are set by name further down.
  auto add_fields = [](CLI::App* cmd, std::initializer_list<Field> fields) {
    int position = 0;
    for (const Field& f : fields) {
      // CLI11 keeps a reference to the string behind the pointer, not to the Field, so the
      // temporary list may go away after this call.
      cmd->add_option(f.name, *f.value, absl::StrCat("script argument ", ++position, ": ", f.help));
    }
  };
  add_fields(create, {{"--ip-nm", &create_a.ip_nm, "the VM's address and prefix (10.0.0.7/24)"},
                      {"--cpu", &create_a.cpu, "vCPUs (2)"},
                      {"--memory", &create_a.memory, "memory, as the script takes it (4096: MiB)"},
                      {"--disk", &create_a.disk, "data disk size, as the script takes it (GiB)"},
                      {"--os", &create_a.os, "the image or OS name (debian12)"},
                      {"--uuid", &create_a.uuid, "the VM's UUID, its domain's <uuid>"},
                      {"--mac1", &create_a.mac1, "first NIC's MAC (52:54:00:xx:xx:xx)"},
                      {"--mac2", &create_a.mac2, "second NIC's MAC"},
                      {"--mac3", &create_a.mac3, "third NIC's MAC"},
                      {"--gw", &create_a.gw, "the default gateway"},
                      {"--idc", &create_a.idc, "the data centre, for the script"},
                      {"--usage", &create_a.usage, "what the VM is for, for the script"},
                      {"--secusage", &create_a.secusage, "a second usage tag, for the script"}});
  auto* del =
      app.add_subcommand("delete",
                         "delete a VM (DeleteVM)\n"
                         "Example: brantixctl delete --script delete.sh --md5 HEX --domain vm01");
  AddScript(del, delete_a);
  // The domain is required here, whereas a missing --uuid is sent as an empty string.
  del->add_option("--domain", delete_a.domain, "script argument 1: the domain's name")->required();
  del->add_option("--uuid", delete_a.uuid, "script argument 2: the VM's UUID");
  auto* scale = app.add_subcommand(
      "scale",
      "change a VM's vCPUs and memory (ScaleVM)\n"
      "Example: brantixctl scale --script scale.sh --md5 HEX --domain vm01 --cpu 4 --memory 8192");
  AddScript(scale, scale_a);
  scale->add_option("--domain", scale_a.domain, "script argument 1: the domain's name")->required();
  scale->add_option("--cpu", scale_a.cpu, "script argument 2: vCPUs from now on (4)")->required();
  scale
      ->add_option("--memory", scale_a.memory,
                   "script argument 3: memory from now on, as the script takes it (8192: MiB)")
      ->required();
  auto* recreate = app.add_subcommand(
      "recreate",
      "re-create a VM (ReCreateVM)\n"
      "Example: brantixctl recreate --script recreate.sh --md5 HEX --uuid U --os debian12");
  AddScript(recreate, recreate_a);
  add_fields(recreate,
             {{"--ip-nm", &recreate_a.ip_nm, "the VM's address and prefix (10.0.0.7/24)"},
              {"--os", &recreate_a.os, "the image or OS to install anew (debian12)"},
              {"--uuid", &recreate_a.uuid, "the VM's UUID, its domain's <uuid>"},
              {"--gw", &recreate_a.gw, "the default gateway"},
              {"--idc", &recreate_a.idc, "the data centre, for the script"},
              {"--usage", &recreate_a.usage, "what the VM is for, for the script"},
              {"--secusage", &recreate_a.secusage, "a second usage tag, for the script"}});

  std::string service;
  bool watch = false;
  auto* health =
      app.add_subcommand("health",
                         "the agent's health (grpc.health.v1); exit 0 only when SERVING\n"
                         "Example: brantixctl health brantix.collector --watch");
  // Left out, it stays empty, which in the health protocol asks for the server as a whole.
  health->add_option("service", service,
                     "control.VMCreationService, brantix.collector, or none for the agent");
  health->add_flag("--watch", watch, "print every change until the agent stops");

  bool last_report = false;
  auto* status = app.add_subcommand(
      "status",
      "what the agent runs with and how it fares: version, configuration and last reload, "
      "health with reasons, last pass and report, calls, certificates, limits\n"
      "Example: brantixctl status --json | jq .lastPass");
  status->add_flag("--last-report", last_report,
                   "print the last report the agent delivered, as JSON");

  std::string listen, msg, sink_cert, sink_key, client_ca;
  int code = 0;
  auto* sink =
      app.add_subcommand("sink",
                         "act as the report endpoint: one JSON line per report\n"
                         "Example: brantixctl sink --listen 127.0.0.1:9090 | jq .report.IP");
  sink->add_option("--listen", listen, "HOST:PORT to serve on")->required();
  sink->add_option("--code", code, "the code to answer with")->capture_default_str();
  sink->add_option("--msg", msg, "the message to answer with");
  // The same names exist as global options. After the word "sink" they fill these variables;
  // before it they fill the client's settings, which the sink does not read.
  sink->add_option("--tls-cert", sink_cert, "PEM certificate to serve with (TLS)");
  sink->add_option("--tls-key", sink_key, "PEM private key of --tls-cert");
  bool summary = false;
  sink->add_flag("--summary", summary,
                 "one short line per report (its number, the host, each domain's state) "
                 "instead of the JSON");
  sink->add_option("--client-ca", client_ca,
                   "PEM CA bundle: agents must present a certificate of it (mutual TLS)");

  std::string drain_to, drain_reason;
  auto* drain = app.add_subcommand("drain",
                                   "stop (on) or resume (off) placing new VMs on this host: while "
                                   "it drains, CreateVM and ReCreateVM are refused\n"
                                   "Example: brantixctl drain on --reason \"kernel update\"");
  drain->add_option("on|off", drain_to, "on or off")
      ->required()
      ->check(CLI::IsMember({"on", "off"}));
  drain->add_option("--reason", drain_reason, "why (with on): shown to whoever asks");

  std::string guest_vm;
  auto* guest = app.add_subcommand(
      "guest",
      "what a VM's guest says of its network interfaces (virsh domifaddr, from the guest agent "
      "or else the host's neighbour table)\n"
      "Example: brantixctl guest 3f2c6a6e-0000-4000-8000-000000000001");
  guest->add_option("uuid", guest_vm, "the VM's uuid (or its domain's name)")->required();

  // Sent together with the run id as the place to resume from.
  uint64_t events_after = 0;
  std::string events_run;
  auto* events = app.add_subcommand(
      "events",
      "what happens on the host, one JSON line per event, until the agent stops: domains "
      "defined, undefined and changing state, operations, drains, reloads\n"
      "Example: brantixctl events --run-id R --after 41");
  events->add_option("--after", events_after, "the last seq already seen (with --run-id)");
  events->add_option("--run-id", events_run,
                     "the run it was seen in (another run, or none: a resync event comes first)");

  auto* version = app.add_subcommand("version", "the same two lines as brantix -v");

  try {
    // Fills the variables bound above and runs the callback of the chosen command, if it has one.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Prints the error; its own exit number is dropped so that each refused command line ends with
    // the same status.
    app.exit(e);
    return kUsage;
  }

  // A failed call is told in one line of ours ("UNAVAILABLE: ..."); the libraries' own lines
  // only on request.
  if (!verbose) {
    // Set before the channel is made, so that messages from its connection attempts are covered
    // too.
    gpr_set_log_function([](gpr_log_func_args*) {});
    google::protobuf::SetLogHandler(nullptr);
  }

  // This and the sink return before --timeout and the TLS options are looked at, as neither calls
  // the agent.
  if (version->parsed()) {
    std::printf("brantix is used for Orvane Virtual Machine Management.\n");
    std::printf("%s %s %s %s\n", "version: ", brantix::Version, "commit: ", brantix::Commit);
    return kOk;
  }
  if (sink->parsed())
    return brantix::ctl::RunSink(listen, code, msg, sink_cert, sink_key, client_ca, summary);

  absl::StatusOr<std::chrono::milliseconds> limit = brantix::ctl::ParseDuration(timeout);
  // An error here or in Connect counts as wrong usage: no call has been made yet.
  if (!limit.ok()) return Usage("--timeout: " + std::string(limit.status().message()));
  g.timeout = *limit;
  auto channel = brantix::ctl::Connect(g);
  if (!channel.ok()) return Usage(std::string(channel.status().message()));
  auto stub = ::control::VMCreationService::NewStub(*channel);
  // A context serves a single call. Commands that need a further call or a stream without this
  // deadline make a context of their own.
  grpc::ClientContext c;
  Deadline(g, c);
  // Metadata has to be added before the call starts; it goes with whichever call uses this
  // context. Without a key none is sent.
  if (!idempotency_key.empty()) c.AddMetadata("idempotency-key", idempotency_key);
  if (request_id.empty()) {
    std::random_device random;
    // Two 32-bit numbers, each padded to 8 hex digits, give 20 characters with the prefix, within
    // the 128 that the option's help allows.
    request_id = absl::StrFormat("ctl-%08x%08x", random(), random());
  }
  c.AddMetadata("x-request-id", request_id);

  if (power->parsed()) {
    ::control::OperationVMRequest req;
    req.set_uuid(uuid);
    // "reboot" is sent as "reboot_vm".
    req.set_action(action + "_vm");
    ::control::OperationVMResponse resp;
    Answer s = Call(*channel, "/control.VMCreationService/OperationVM", &c, req, &resp);
    return Print(g, c, s, resp);
  }
  // The agent's status (a short call of its own: it is never queued behind control calls).
  auto ask_status = [&](bool with_report, brantix::v1::StatusResponse* out) {
    grpc::ClientContext sc;
    Deadline(g, sc);
    brantix::v1::StatusRequest req;
    req.set_last_report(with_report);
    return brantix::v1::Agent::NewStub(*channel)->Status(&sc, req, out);
  };
  // Prints without line breaks, which lets the events command put one object on each line.
  auto to_json = [](const google::protobuf::Message& m) {
    google::protobuf::util::JsonPrintOptions opts;
    opts.always_print_primitive_fields = true;
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(m, &json, opts);
    return json;
  };
  if (status->parsed()) {
    brantix::v1::StatusResponse resp;
    grpc::Status s = ask_status(last_report, &resp);
    // No context is passed, since the one used belongs to ask_status and is gone by now; just the
    // status line is printed.
    if (!s.ok()) return Failed(s);
    if (last_report) {
      // An absent last_report reads as a default message with empty bytes, so this covers that
      // case too.
      if (resp.last_report().report().empty()) {
        std::fprintf(stderr, "no report delivered yet\n");
        return kCallFailed;
      }
      ::reporter::AgentReport report;
      // The report travels as serialized bytes inside the response and needs this second decoding
      // before it can be shown by field.
      if (!report.ParseFromString(resp.last_report().report())) {
        std::fprintf(stderr, "the agent's last report does not decode\n");
        return kCallFailed;
      }
      std::printf("%s\n", to_json(report).c_str());
      return kOk;
    }
    if (g.json) {
      std::printf("%s\n", to_json(resp).c_str());
    } else {
      std::fputs(brantix::ctl::StatusText(resp).c_str(), stdout);
    }
    return kOk;
  }
  if (drain->parsed()) {
    // A rule between two options, which the parser's check of single values does not cover. It is
    // applied before anything is sent; "on" without a reason is accepted.
    if (drain_to == "off" && !drain_reason.empty()) return Usage("--reason goes with drain on");
    brantix::v1::SetDrainRequest req;
    req.set_on(drain_to == "on");
    req.set_reason(drain_reason);
    brantix::v1::Drain resp;
    grpc::Status s = brantix::v1::Agent::NewStub(*channel)->SetDrain(&c, req, &resp);
    if (!s.ok()) return Failed(s, &c);
    if (g.json) {
      std::printf("%s\n", to_json(resp).c_str());
    } else {
      std::fputs(brantix::ctl::DrainText(resp).c_str(), stdout);
    }
    return kOk;
  }
  if (guest->parsed()) {
    brantix::v1::GuestInfoRequest req;
    req.set_uuid(guest_vm);
    brantix::v1::GuestInfo resp;
    grpc::Status s = brantix::v1::Agent::NewStub(*channel)->GuestInfo(&c, req, &resp);
    if (!s.ok()) return Failed(s, &c);
    if (g.json) {
      std::printf("%s\n", to_json(resp).c_str());
    } else {
      std::fputs(brantix::ctl::GuestText(resp).c_str(), stdout);
    }
    // Neither source told anything: a failure for whoever scripts it.
    return resp.error().empty() ? kOk : kCallFailed;
  }
  if (events->parsed()) {
    // No deadline: the stream lasts as long as the agent runs.
    grpc::ClientContext wc;
    brantix::v1::WatchRequest req;
    req.set_run_id(events_run);
    req.set_after_seq(events_after);
    // The stream uses its own context without a deadline, because the one set on c would cut it
    // off after --timeout.
    auto reader = brantix::v1::Agent::NewStub(*channel)->Watch(&wc, req);
    brantix::v1::Event e;
    // Blocks until the next event and returns false when the stream is over; the reason is known
    // only from Finish.
    while (reader->Read(&e)) {
      std::printf("%s\n", to_json(e).c_str());
      // Standard output is buffered in blocks when it is a pipe, so without the flush an event
      // could wait long before the next program sees it.
      std::fflush(stdout);
    }
    grpc::Status s = reader->Finish();
    // UNAVAILABLE is how the stream ends when the agent goes away, which is the expected end of
    // this command.
    if (!s.ok() && s.error_code() != grpc::StatusCode::UNAVAILABLE) return Failed(s);
    return kOk;
  }
  if (health->parsed()) {
    auto h = grpc::health::v1::Health::NewStub(*channel);
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(service);
    grpc::health::v1::HealthCheckResponse resp;
    auto name = [](const grpc::health::v1::HealthCheckResponse& r) {
      return grpc::health::v1::HealthCheckResponse::ServingStatus_Name(r.status());
    };
    // A status and, when not serving, why (from the agent's status, when it offers one).
    auto show = [&](const grpc::health::v1::HealthCheckResponse& r) {
      std::string reason;
      // The reason takes a second call, made only when the service is not serving. If that call
      // fails, the status is shown alone and the health result stands.
      if (r.status() != grpc::health::v1::HealthCheckResponse::SERVING) {
        brantix::v1::StatusResponse st;
        if (ask_status(false, &st).ok()) reason = brantix::ctl::NotServingReason(st);
      }
      // The object is built by hand to combine values from two answers. The reason key is present
      // even when it is empty.
      if (g.json) {
        std::string o = "{\"service\":";
        brantix::logx::AppendJsonString(o, service);
        o += ",\"status\":";
        brantix::logx::AppendJsonString(o, name(r));
        o += ",\"reason\":";
        brantix::logx::AppendJsonString(o, reason);
        std::printf("%s}\n", o.c_str());
      } else if (reason.empty()) {
        std::printf("%s\n", name(r).c_str());
      } else {
        std::printf("%s: %s\n", name(r).c_str(), reason.c_str());
      }
    };
    bool serving = false;
    if (!watch) {
      grpc::Status s = h->Check(&c, req, &resp);
      if (!s.ok()) return Failed(s);
      show(resp);
      // Decides the exit status, so a check that was answered with anything else ends with
      // kCallFailed.
      serving = resp.status() == grpc::health::v1::HealthCheckResponse::SERVING;
    } else {
      // Until its first answer the watch is bounded by --timeout; after it, it lasts as long as
      // the agent lets it.
      grpc::ClientContext wc;
      // Guards first and gave_up, which this thread and the guard thread share.
      std::mutex mu;
      std::condition_variable answered;
      bool first = false, gave_up = false;
      // Puts a time limit on the first answer alone, which a deadline on the context could not do:
      // that would also end a healthy watch. Cancelling makes the blocked Read return false.
      std::thread guard([&] {
        std::unique_lock lock(mu);
        // Returns the value of first when the time is up, so an answer that arrived just in time
        // does not lead to a cancellation.
        if (!answered.wait_for(lock, g.timeout, [&] { return first; })) {
          gave_up = true;
          wc.TryCancel();
        }
      });
      auto reader = h->Watch(&wc, req);
      // Harmless to repeat: after the first time the guard has already left its wait.
      auto got_one = [&] {
        std::lock_guard lock(mu);
        first = true;
        answered.notify_all();
      };
      while (reader->Read(&resp)) {
        got_one();
        // Printed on each answer, with a call for the reason when needed; the last status received
        // is the one that sets the exit status.
        show(resp);
        std::fflush(stdout);
        serving = resp.status() == grpc::health::v1::HealthCheckResponse::SERVING;
      }
      // Needed when the stream ended without a single answer: the guard would otherwise sleep
      // through the rest of the timeout and hold up the join.
      got_one();
      // Joined before gave_up is read, so no lock is needed for it below, and before the thread
      // object is destroyed, which would end the process if it were still joinable.
      guard.join();
      grpc::Status s = reader->Finish();
      // Tested before the stream's own status, which would report a cancellation and not the
      // timeout that caused it.
      if (gave_up) {
        return Failed({grpc::StatusCode::DEADLINE_EXCEEDED, "no answer within --timeout"});
      }
      // As with events, the agent going away is a normal end; the result is then the last status
      // seen, or a failure when there was none.
      if (!s.ok() && s.error_code() != grpc::StatusCode::UNAVAILABLE) return Failed(s);
    }
    return serving ? kOk : kCallFailed;
  }

  // The other commands have returned by now, so one of these four was given and its options are
  // the ones filled in.
  const ScriptArgs& a = create->parsed()  ? create_a
                        : del->parsed()   ? delete_a
                        : scale->parsed() ? scale_a
                                          : recreate_a;
  // The local copy is hashed here, before the request is built, so a file that cannot be read ends
  // the command without a VM operation being sent.
  absl::StatusOr<std::string> md5 = a.Md5();
  if (!md5.ok()) return Usage(std::string(md5.status().message()));
  if (create->parsed()) {
    ::control::CreateVMRequest req;
    req.set_script_name(a.script);
    req.set_script_md5(*md5);
    // Options that were left out are sent as empty strings, which keeps each script argument in
    // its place.
    req.set_ip_nm(a.ip_nm);
    req.set_cpu(a.cpu);
    req.set_memory(a.memory);
    req.set_disk(a.disk);
    req.set_os(a.os);
    req.set_uuid(a.uuid);
    req.set_mac1(a.mac1);
    req.set_mac2(a.mac2);
    req.set_mac3(a.mac3);
    req.set_gw(a.gw);
    req.set_idc(a.idc);
    req.set_usage(a.usage);
    req.set_secusage(a.secusage);
    ::control::CreateVMResponse resp;
    Answer s = Call(*channel, "/control.VMCreationService/CreateVM", &c, req, &resp);
    return Print(g, c, s, resp);
  }
  if (del->parsed()) {
    ::control::DeleteVMRequest req;
    req.set_script_name(a.script);
    req.set_script_md5(*md5);
    req.set_domain(a.domain);
    // May be empty, unlike the domain.
    req.set_uuid(a.uuid);
    ::control::DeleteVMResponse resp;
    Answer s = Call(*channel, "/control.VMCreationService/DeleteVM", &c, req, &resp);
    return Print(g, c, s, resp);
  }
  if (scale->parsed()) {
    ::control::ScaleVMRequest req;
    req.set_script_name(a.script);
    req.set_script_md5(*md5);
    req.set_domain(a.domain);
    // Both values are required options; they are the new totals, not amounts to add.
    req.set_cpu(a.cpu);
    req.set_memory(a.memory);
    ::control::ScaleVMResponse resp;
    Answer s = Call(*channel, "/control.VMCreationService/ScaleVM", &c, req, &resp);
    return Print(g, c, s, resp);
  }
  ::control::ReCreateVMRequest req;
  // Reached for recreate alone. CPU, memory, disk and MAC options do not exist for this command,
  // so the request sets none of them.
  req.set_script_name(a.script);
  req.set_script_md5(*md5);
  req.set_ip_nm(a.ip_nm);
  req.set_os(a.os);
  req.set_uuid(a.uuid);
  req.set_gw(a.gw);
  req.set_idc(a.idc);
  req.set_usage(a.usage);
  req.set_secusage(a.secusage);
  ::control::ReCreateVMResponse resp;
  Answer s = Call(*channel, "/control.VMCreationService/ReCreateVM", &c, req, &resp);
  return Print(g, c, s, resp);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    // Catches what is thrown outside the parse, whose errors Run handles itself, and gives the
    // same exit status as a failed call.
    std::cerr << "brantixctl: " << e.what() << "\n";
    return kCallFailed;
  }
}
