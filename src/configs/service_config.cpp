/*
 * Loads the service's node map from a YAML file laid over built-in defaults, saves the defaults
 * when the file is missing and writing is allowed, and renders a map as YAML, JSON or gzipped
 * base64. visitSections and visitFields hold the key names; the decoder and both encoders walk
 * them, so a field added there is read and written everywhere. SetupServiceConfig calls
 * LoadConfig, which has getConfigPath pick the location and DecodeServiceConfig read the text, and
 * then publishes the result in ServiceConfigInstance. Failures travel up to it as Result values.
 */
#include "configs/service_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <type_traits>

#include "common/sys_error.hpp"
#include "common/utf8.hpp"
#include "configs/settings.hpp"
#include "utils/gzip.hpp"

namespace configs {

namespace fs = std::filesystem;

// Null until SetupServiceConfig first succeeds; ServiceConfigJson renders that null as the JSON
// text null.
std::shared_ptr<const SubstrateDeliveryServiceConfig> ServiceConfigInstance;

namespace {

// Field lists of the sub-records, in record order. `f(name, member)` is called for each field;
// a member is a text or, for CustomerData.Material, a sub-record.
template <class S, class F>
void visitFields(S& s, F&& f) {
  using T = std::remove_const_t<S>;
  // const is stripped from T, so one list serves decodeRecord, which needs writable members, as
  // well as emitRecord and recordJson, which pass a const record. The names are keys in both YAML
  // and JSON: after a rename, existing files silently lose that setting, since unknown keys are
  // skipped.
  if constexpr (std::is_same_v<T, GetStorageLocationNode>) {
    f("RequestStatus", s.RequestStatus);
    f("MaterialId", s.MaterialId);
    f("StorageTypeId", s.StorageTypeId);
    f("StorageLocationId", s.StorageLocationId);
  } else if constexpr (std::is_same_v<T, RequestManureStation>) {
    f("RequestStatus", s.RequestStatus);
    f("StorageLocationId", s.StorageLocationId);
    f("RequestType", s.RequestType);
  } else if constexpr (std::is_same_v<T, GetStorageLevel>) {
    f("RequestStatus", s.RequestStatus);
    f("StorageTypeId", s.StorageTypeId);
    f("Level", s.Level);
  } else if constexpr (std::is_same_v<T, RequestGate>) {
    f("RequestStatus", s.RequestStatus);
    f("Gate", s.Gate);
    f("Type", s.Type);
    f("Reason", s.Reason);
  } else if constexpr (std::is_same_v<T, Authorization>) {
    f("RequestStatus", s.RequestStatus);
    f("IdTag", s.IdTag);
  } else if constexpr (std::is_same_v<T, CustomerDataMaterial>) {
    f("DeliveredQuantity", s.DeliveredQuantity);
    f("PricePerUnit", s.PricePerUnit);
    f("TargetQuantity", s.TargetQuantity);
    f("TotalNitrogenKgPerM3", s.TotalNitrogenKgPerM3);
    f("AmmoniumNitrogenKgPerM3", s.AmmoniumNitrogenKgPerM3);
    f("Unit", s.Unit);
  } else if constexpr (std::is_same_v<T, CustomerData>) {
    f("ArticleName", s.ArticleName);
    f("ContractNumber", s.ContractNumber);
    // The one member that is itself a record: callers recurse into it, which gives error paths
    // such as CustomerData.Material.Unit.
    f("Material", s.Material);
    f("SupplierName", s.SupplierName);
  } else if constexpr (std::is_same_v<T, StartTransaction>) {
    f("IdTag", s.IdTag);
    f("DeviceId", s.DeviceId);
    f("MeterStart", s.MeterStart);
    f("PumpingSource", s.PumpingSource);
    f("PumpingSourceTemplate", s.PumpingSourceTemplate);
    f("TransactionId", s.TransactionId);
    f("RequestStatus", s.RequestStatus);
  } else {
    // A new record type without a field list stops the build here instead of being walked as a
    // StopTransaction.
    static_assert(std::is_same_v<T, StopTransaction>);
    f("IdTag", s.IdTag);
    f("Reason", s.Reason);
    f("MeterStop", s.MeterStop);
    f("TransactionId", s.TransactionId);
    f("RequestStatus", s.RequestStatus);
  }
}

// Top-level sections: f(yamlKey, jsonKey, member).
template <class C, class F>
void visitSections(C& c, F&& f) {
  f("GetStorageLocationNode", "GetStorageLocationNode", c.GetStorageLocationNode);
  f("RequestManureStation", "RequestManureStation", c.RequestManureStation);
  f("GetStorageLevel", "GetStorageLevel", c.GetStorageLevel);
  f("RequestGate", "RequestGate", c.RequestGate);
  // The two keys differ from here on for four sections: Authorization in the file is
  // AuthorizationNode in the JSON, and CustomerData, StartTransaction and StopTransaction follow
  // the same pattern.
  f("Authorization", "AuthorizationNode", c.AuthorizationNode);
  f("CustomerData", "CustomerDataNode", c.CustomerDataNode);
  f("PumpingSourcesByFillingstation", "PumpingSourcesByFillingstation",
    c.PumpingSourcesByFillingstation);
  f("StartTransaction", "StartTransactionNode", c.StartTransactionNode);
  f("StopTransaction", "StopTransactionNode", c.StopTransactionNode);
}

// Whether the text holds anything but blank lines and comments.
bool hasDocument(std::string_view text) {
  // Looks at the first non-blank character of each line. For "# a", an empty line and "  x", the
  // first two are skipped and the x answers true. A lone "---" also counts as content;
  // DecodeServiceConfig deals with the null document it yields.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    auto first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos && line[first] != '#') return true;
    i = end + 1;
  }
  return false;
}

std::string where(const YAML::Node& n) {
  return fmt::format("line {}", n.Mark().line + 1);
}

std::string_view kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "null";
  }
}

common::Result<void> decodeText(const YAML::Node& n, std::string_view name, std::string& out) {
  if (n.IsNull()) return common::Ok();  // keeps the value it had
  if (!n.IsScalar())
    return common::Errorf("{}: cannot decode {} into the text {}", where(n), kindName(n), name);
  // Escapes such as \N decode to bytes that are not UTF-8.
  if (!common::IsValidUtf8(n.Scalar()))
    return common::Errorf("{}: the text {} is not valid UTF-8", where(n), name);
  out = n.Scalar();
  return common::Ok();
}

template <class S>
common::Result<void> decodeRecord(const YAML::Node& n, std::string_view name, S& s) {
  if (n.IsNull()) return common::Ok();
  if (!n.IsMap())
    return common::Errorf("{}: cannot decode {} into the record {}", where(n), kindName(n), name);
  common::Result<void> result = common::Ok();
  visitFields(s, [&](std::string_view field, auto& member) {
    // The walk over the fields cannot be broken off, so after a failure the remaining calls do
    // nothing and the first error is the one returned. Fields decoded before it stay changed in s.
    if (!result) return;
    const YAML::Node v = n[std::string(field)];
    // A key absent from the file gives an undefined node, and the member keeps its value. The
    // check comes first because the decoders expect a defined node.
    if (!v.IsDefined()) return;
    std::string path = fmt::format("{}.{}", name, field);
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
      result = decodeText(v, path, member);
    } else {
      result = decodeRecord(v, path, member);
    }
  });
  return result;
}

common::Result<void> decodePumpingSources(const YAML::Node& n, PumpingSourceMap& out) {
  if (n.IsNull()) {
    // Unlike a null text or record, which keeps what was there, a null here clears the map.
    out.reset();
    return common::Ok();
  }
  if (!n.IsMap()) {
    return common::Errorf("{}: cannot decode {} into PumpingSourcesByFillingstation", where(n),
                          kindName(n));
  }
  // Filled on the side and moved into out at the end, so a bad entry leaves out untouched. The
  // entries replace the former map as a whole; they are not merged into it.
  std::map<std::int64_t, std::string> m;
  for (const auto& kv : n) {
    std::int64_t key = 0;
    const std::string k = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
    const char* b = k.data();
    const char* e = k.data() + k.size();
    // std::from_chars takes no leading plus sign, so it is skipped here: "+7" gives key 7.
    if (b != e && *b == '+') ++b;
    auto [ptr, ec] = std::from_chars(b, e, key);
    // The whole text must be the number: "7a" stops at the a, so ptr != e. A key that is not a
    // scalar arrives as an empty text and is refused too, as is one that does not fit 64 bits.
    if (k.empty() || ec != std::errc() || ptr != e) {
      return common::Errorf("{}: cannot decode {:?} into an integer filling-station number",
                            where(kv.first), k);
    }
    std::string value;
    // A null value passes and leaves the empty text, so the station stays in the map.
    GW_TRYV(decodeText(kv.second, fmt::format("PumpingSourcesByFillingstation.{}", key), value));
    // Keys are compared as numbers: "7" and "+7" meet in one entry, and the later one wins.
    m[key] = std::move(value);
  }
  out = std::move(m);
  return common::Ok();
}

// Plain when a YAML reader takes the text back as the same string, otherwise double quoted.
bool plainSafe(std::string_view t) {
  // Written bare, these would be read back as null, and decodeText would then keep the default
  // instead of the saved text.
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return false;
  // These characters have a meaning of their own at the start of a YAML scalar. Inside the text
  // they mostly do no harm, so an id such as ns=3;s="Authorization"."idTag" stays plain despite
  // its quotes.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(t.front()) != std::string_view::npos)
    return false;
  if (t.front() == ' ' || t.back() == ' ' || t.back() == ':') return false;
  for (char c : t) {
    // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fall
    // below 0x20, otherwise they exceed 0x7E.
    if (c < 0x20 || c > 0x7E) return false;
  }
  // A colon with a space would start a mapping, and a space with a hash sign a comment: "a #b"
  // would come back as "a".
  return t.find(": ") == std::string_view::npos && t.find(" #") == std::string_view::npos;
}

void emitText(YAML::Emitter& e, const std::string& text) {
  if (plainSafe(text)) {
    e << text;
  } else {
    e << YAML::DoubleQuoted << text;
  }
}

template <class S>
void emitRecord(YAML::Emitter& e, const S& s) {
  e << YAML::BeginMap;
  visitFields(s, [&](std::string_view field, const auto& member) {
    e << YAML::Key << std::string(field) << YAML::Value;
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
      emitText(e, member);
    } else {
      emitRecord(e, member);
    }
  });
  e << YAML::EndMap;
}

template <class S>
nlohmann::ordered_json recordJson(const S& s) {
  // ordered_json keeps insertion order, so the fields appear in the order visitFields lists them.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  visitFields(s, [&](std::string_view field, const auto& member) {
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
      j[std::string(field)] = member;
    } else {
      j[std::string(field)] = recordJson(member);
    }
  });
  return j;
}

std::string workFile(const fs::path& workDir) {
  // Gives the bare file name for the current directory, without a "./" in front of it in paths and
  // messages.
  if (workDir.empty() || workDir == ".") return std::string(kNodeMapFileName);
  return (workDir / kNodeMapFileName).string();
}

utils::Logger& logOf(const NodeMapContext& ctx) {
  return ctx.log != nullptr ? *ctx.log : SettingsLogger();
}
std::ostream& outOf(std::ostream* out) {
  return out != nullptr ? *out : std::cout;
}

// Whether a new entry could be made in the directory `dir`, or, when it is missing, whether it
// could be made with its parents: the errno that would stop it, or 0.
int creatableIn(const fs::path& dir) {
  fs::path d = dir.empty() ? fs::path(".") : dir;
  struct stat st {};
  // Climbs to the nearest directory that exists. With only /etc present, /etc/a/b goes to /etc/a
  // and then /etc, whose permissions decide. A failure other than a missing entry, such as a
  // denied search, ends the climb with its errno.
  while (::stat(d.c_str(), &st) != 0) {
    if (errno != ENOENT) return errno;
    fs::path parent = d.parent_path();
    if (parent == d) return ENOENT;
    // A relative path runs out of parents as an empty path, which stands for the current
    // directory.
    d = parent.empty() ? fs::path(".") : parent;
  }
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // Making an entry in a directory takes both write and search permission on it.
  return ::access(d.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

// getConfigPath without creating anything, in the same order: an etc directory that is not there
// must be one that could be made; then the etc file when it is there or could be made.
std::string readOnlyConfigPath(const NodeMapContext& ctx) {
  struct stat st {};
  if (::stat(ctx.etcDir.c_str(), &st) != 0 && creatableIn(ctx.etcDir) != 0) {
    return workFile(ctx.workDir);
  }
  const fs::path path = ctx.etcDir / kNodeMapFileName;
  // Anything but a missing entry keeps the etc path, even a failing lstat, so that the later open
  // reports the problem instead of the working directory quietly taking over.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return path.string();
  return creatableIn(ctx.etcDir) == 0 ? path.string() : workFile(ctx.workDir);
}

}  // namespace

// The braces fill each record by position, and the members are texts, so a member inserted or
// moved in a record shifts the ids without a compile error. Empty texts hold the place of fields
// that have no default, such as RequestGate.Reason. The %d in the pumping source template is
// stored literally.
SubstrateDeliveryServiceConfig DefaultConfig() {
  SubstrateDeliveryServiceConfig c;
  c.GetStorageLocationNode = {R"(ns=3;s="GetStorageLocationData"."requestStatus")",
                              R"(ns=3;s="GetStorageLocationData"."materialId")",
                              R"(ns=3;s="GetStorageLocationData"."storageTypeId")",
                              R"(ns=3;s="GetStorageLocationData"."storageLocationId")"};
  c.RequestManureStation = {R"(ns=3;s="RequestManureStationData"."requestStatus")",
                            R"(ns=3;s="RequestManureStationData"."storageTypeId")",
                            R"(ns=3;s="RequestManureStationData"."requestType")"};
  c.GetStorageLevel = {R"(ns=3;s="GetStorageLevelData"."requestStatus")",
                       R"(ns=3;s="GetStorageLevelData"."storageTypeId")",
                       R"(ns=3;s="GetStorageLevelData"."level")"};
  c.RequestGate = {R"(ns=3;s="RequestGateData"."requestStatus")",
                   R"(ns=3;s="RequestGateData"."gate")", R"(ns=3;s="RequestGateData"."type")", ""};
  c.AuthorizationNode = {R"(ns=3;s="Authorization"."requestStatus")",
                         R"(ns=3;s="Authorization"."idTag")"};
  c.CustomerDataNode = {R"(ns=3;s="customerData"."articleName")",
                        R"(ns=3;s="customerData"."contractNumber")",
                        {R"(ns=3;s="customerData"."material"."deliveredQuantity")",
                         R"(ns=3;s="customerData"."material"."pricePerUnit")",
                         R"(ns=3;s="customerData"."material"."targetQuantity")",
                         R"(ns=3;s="customerData"."material"."totalNitrogenKgPerM3")",
                         R"(ns=3;s="customerData"."material"."ammoniumNitrogenKgPerM3")",
                         R"(ns=3;s="customerData"."material"."unit")"},
                        R"(ns=3;s="customerData"."supplierName")"};
  c.StartTransactionNode = {R"(ns=3;s="StartTransaction"."idTag")",
                            R"(ns=3;s="StartTransaction"."deviceId")",
                            R"(ns=3;s="StartTransaction"."meterStart")",
                            "",
                            R"(ns=4;s="fillingStation%dData"."pumpingSource")",
                            R"(ns=3;s="StartTransaction"."transactionId")",
                            R"(ns=3;s="StartTransaction"."requestStatus")"};
  c.StopTransactionNode = {
      R"(ns=3;s="StopTransaction"."idTag")", R"(ns=3;s="StopTransaction"."reason")",
      R"(ns=3;s="StopTransaction"."meterStop")", R"(ns=3;s="StopTransaction"."transactionId")",
      R"(ns=3;s="StopTransaction"."requestStatus")"};
  return c;
}

common::Result<SubstrateDeliveryServiceConfig> DecodeServiceConfig(
    std::string_view text, SubstrateDeliveryServiceConfig base) {
  if (!common::IsYamlText(text))
    return common::Error("control characters or invalid UTF-8 in the text");
  // Empty or comment-only text is an error, whereas an explicit null document further down is
  // accepted and yields base unchanged.
  if (!hasDocument(text)) return common::Error("EOF");
  YAML::Node root;
  try {
    // Load reads the first document only (LoadAll of yaml-cpp 0.7 never returns on some inputs).
    root = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return common::Error(e.what());
  }
  if (root.IsNull()) return base;
  if (!root.IsMap())
    return common::Errorf("{}: cannot decode {} into the node map", where(root), kindName(root));
  common::Result<void> result = common::Ok();
  // yaml-cpp reports misuse of a node by throwing; the exception is turned into a Result here so
  // that callers have one way of failing to handle.
  try {
    visitSections(base, [&](std::string_view yamlKey, std::string_view, auto& member) {
      if (!result) return;
      const YAML::Node v = root[std::string(yamlKey)];
      if (!v.IsDefined()) return;
      if constexpr (std::is_same_v<std::decay_t<decltype(member)>, PumpingSourceMap>) {
        result = decodePumpingSources(v, member);
      } else {
        result = decodeRecord(v, yamlKey, member);
      }
    });
  } catch (const std::exception& e) {
    return common::Error(e.what());
  }
  // base is this function's own copy, so sections already overwritten before the error are
  // discarded with it.
  if (!result) return result.error();
  return base;
}

std::string EncodeServiceConfig(const SubstrateDeliveryServiceConfig& config) {
  YAML::Emitter e;
  // Characters outside ASCII are written as escapes, which works because plainSafe sends every
  // text that holds one to the double-quoted form.
  e.SetOutputCharset(YAML::EscapeNonAscii);
  e << YAML::Block << YAML::BeginMap;
  visitSections(config, [&](std::string_view yamlKey, std::string_view, const auto& member) {
    e << YAML::Key << std::string(yamlKey) << YAML::Value;
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, PumpingSourceMap>) {
      // An unset map is written as {} just like an empty one, so it comes back from the file as
      // set but empty, and its JSON changes from null to {}.
      if (!member || member->empty()) {
        e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
      } else {
        e << YAML::BeginMap;
        for (const auto& [k, v] : *member) {
          e << YAML::Key << k << YAML::Value;
          emitText(e, v);
        }
        e << YAML::EndMap;
      }
    } else {
      emitRecord(e, member);
    }
  });
  e << YAML::EndMap;
  // The emitter ends without a line feed, so one is added to close the last line.
  return std::string(e.c_str(), e.size()) + "\n";
}

std::string ServiceConfigJson(const SubstrateDeliveryServiceConfig* config) {
  if (config == nullptr) return "null";
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  visitSections(*config, [&](std::string_view, std::string_view jsonKey, const auto& member) {
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, PumpingSourceMap>) {
      if (!member) {
        j[std::string(jsonKey)] = nullptr;
      } else {
        // Keys are decimal texts in ascending text order ("10" before "2").
        std::map<std::string, std::string> byText;
        for (const auto& [k, v] : *member) byText[std::to_string(k)] = v;
        nlohmann::ordered_json m = nlohmann::ordered_json::object();
        for (const auto& [k, v] : byText) m[k] = v;
        j[std::string(jsonKey)] = std::move(m);
      }
    } else {
      j[std::string(jsonKey)] = recordJson(member);
    }
  });
  // Node ids from the file may hold bytes that are not UTF-8; replace them rather than fail.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string CompressServiceConfig(const SubstrateDeliveryServiceConfig* config) {
  std::string compressed;
  utils::GzipWriter gz([&compressed](std::string_view bytes) -> common::Result<void> {
    compressed.append(bytes);
    return common::Ok();
  });
  if (auto written = gz.Write(ServiceConfigJson(config)); !written) {
    // The empty text is what callers get should Fatalf return.
    SettingsLogger().Fatalf("Error writing gzip: {}", written.error().Text());
    return {};
  }
  // Close has to come before the encoding: a gzip stream ends with a checksum and a length, so
  // compressed is not complete until then.
  if (auto closed = gz.Close(); !closed) {
    SettingsLogger().Fatalf("Error closing gzip: {}", closed.error().Text());
    return {};
  }
  return utils::Base64Encode(compressed);
}

std::string getConfigPath(const NodeMapContext& ctx) {
  if (ctx.readOnly) return readOnlyConfigPath(ctx);
  std::error_code ec;
  if (!fs::exists(ctx.etcDir, ec)) {
    auto made = common::MakeDirectories(ctx.etcDir.string(), 0755);
    if (made) {
      // mkdir applies the umask, so with 077 the mode 0755 would end up as 0700; this sets it
      // again on the last directory. If that fails, the working directory is used, as when the
      // creation itself fails.
      fs::permissions(ctx.etcDir, fs::perms(0755), ec);
      if (ec) made = common::SysError("chmod", ctx.etcDir.string(), ec.value());
    }
    if (!made) {
      logOf(ctx).Warnf("Could not create directory {}: {}", ctx.etcDir.string(),
                       made.error().Text());
      return workFile(ctx.workDir);
    }
  }
  const fs::path path = ctx.etcDir / kNodeMapFileName;
  struct stat st {};
  // A dangling symbolic link is not a missing file.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // Probe whether a new file can be made here; only a file of our own making is removed again.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // No new file can be made in the etc directory, for example on a read-only file system, so the
    // working directory takes its place.
    if (fd < 0) return workFile(ctx.workDir);
    ::unlink(path.c_str());
    ::close(fd);
  }
  return path.string();
}

common::Result<void> SaveConfig(const SubstrateDeliveryServiceConfig& config,
                                const std::string& filename, std::ostream* out) {
  // A symbolic link under the name is refused, never written through.
  int fd = ::open(filename.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0)
    return common::Errorf("error creating file: {}", common::SysError("open", filename, errno));
  std::string text = EncodeServiceConfig(config);
  std::string_view rest = text;
  // write may take fewer bytes than offered: of 5000 with 4096 taken, 904 go into the next round.
  // A call interrupted by a signal is repeated with the same rest.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept aside because close may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      return common::Errorf("error encoding yaml file: {}",
                            common::SysError("write", filename, err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  outOf(out) << fmt::format("default configuration was created in {}.\n", filename) << std::flush;
  ::close(fd);
  return common::Ok();
}

common::Result<SubstrateDeliveryServiceConfig> LoadConfig(const NodeMapContext& ctx,
                                                          NodeMapSource* source) {
  SubstrateDeliveryServiceConfig defaults = DefaultConfig();
  const std::string path = getConfigPath(ctx);
  std::error_code ec;
  // A dangling symbolic link is not a missing file: it fails to open below.
  const bool missing = fs::symlink_status(path, ec).type() == fs::file_type::not_found;
  // Filled in before anything can fail, so the caller learns the path even when loading ends in an
  // error.
  if (source != nullptr) *source = NodeMapSource{path, missing};
  if (missing && ctx.readOnly) {
    // Read-only mode makes no file, yet gives the error SaveConfig would phrase for a place where
    // none can be made. A bare file name has an empty parent, which creatableIn takes as the
    // current directory.
    if (int err = creatableIn(fs::path(path).parent_path()); err != 0) {
      return common::Errorf("error creating file: {}", common::SysError("open", path, err));
    }
    return defaults;
  }
  if (missing) {
    outOf(ctx.out) << "Configuration file not found. Creating the default configuration.\n"
                   << std::flush;
    GW_TRYV(SaveConfig(defaults, path, ctx.out));
    return defaults;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return common::Errorf("error opening configuration file: {}",
                          common::SysError("open", path, errno));
  }
  // A directory opens; reading it is what fails.
  if (fs::is_directory(path, ec)) {
    return common::Errorf("error decoding yaml file: {}", common::SysError("read", path, EISDIR));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  // The file is laid over the defaults: one that sets just Authorization.IdTag leaves every other
  // id at its built-in value.
  auto decoded = DecodeServiceConfig(ss.str(), std::move(defaults));
  if (!decoded) return common::Errorf("error decoding yaml file: {}", decoded.error().Text());
  return decoded;
}

void SetupServiceConfig(const NodeMapContext& ctx) {
  auto loaded = LoadConfig(ctx);
  if (!loaded) {
    // A failed load is printed and ends here; ServiceConfigInstance keeps what it held, null on
    // the first run.
    outOf(ctx.out) << fmt::format("error loading configuration: {}\n", loaded.error().Text())
                   << std::flush;
    return;
  }
  // Swaps the pointer and leaves the old object alone, so whoever holds a copy of the earlier
  // pointer keeps a consistent map.
  ServiceConfigInstance =
      std::make_shared<const SubstrateDeliveryServiceConfig>(std::move(loaded).value());
}

}  // namespace configs
