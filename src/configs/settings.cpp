/*
 * Builds the gateway's settings from a YAML file and the environment, and publishes them as one
 * shared read-only object. LoadGlobalConfig handles the .env file, picks a directory, reads and
 * parses the file, then decodes; when no usable file was read, it also has the decoded settings
 * written to a new one. Parsing, decoding, rendering and the log line meet in the kKeys table,
 * which ties a key to a GlobalConfig member, so a new setting needs an entry there and a matching
 * one in fieldName. Failures travel as Result values up to SetupGlobalConfig, which logs them as
 * fatal.
 */
#include "configs/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/sys_error.hpp"
#include "common/utf8.hpp"

namespace configs {

namespace fs = std::filesystem;

// Null until SetupGlobalConfig succeeds. The assignment takes no lock, so it has to happen before
// other threads read the pointer.
std::shared_ptr<const GlobalConfig> GlobalConfigInstance;

namespace {

// One setting. Exactly one of text and flag is non-null, and the code tests one of them to tell a
// string from a bool, so an entry with both or neither would break decoding and rendering.
struct Key {
  // Must be lower case: keys from the file are lowered before the lookup, and the environment
  // variable is this name in upper case, so opcua_port is overridden by OPCUA_PORT.
  std::string_view name;
  std::string GlobalConfig::*text;
  bool GlobalConfig::*flag;
  // Makes SettingsLine mask the value; RenderSettingsFile ignores it and writes the real text.
  bool secret;
};

// In field order.
const std::array<Key, 23> kKeys = {{
    {"sentry_organisation", &GlobalConfig::SentryOrganisation, nullptr, false},
    {"sentry_dsn", &GlobalConfig::SentryDsn, nullptr, true},
    {"gateway_identifier", &GlobalConfig::GatewayId, nullptr, false},
    {"gateway_password", &GlobalConfig::GatewayPassword, nullptr, true},
    {"client_ipaddress", &GlobalConfig::ClientIpAddress, nullptr, false},
    {"control_centre_url", &GlobalConfig::ControlCentrerURL, nullptr, false},
    {"tls_enabled", nullptr, &GlobalConfig::TlsEnabled, false},
    {"ca_certificate", &GlobalConfig::CaCertificate, nullptr, false},
    {"opcua_ipaddress", &GlobalConfig::OpcuaIpAddress, nullptr, false},
    {"opcua_port", &GlobalConfig::OpcuaPort, nullptr, false},
    {"opcua_tls_enabled", nullptr, &GlobalConfig::OpcuaTlsEnabled, false},
    {"opcua_username", &GlobalConfig::OpcuaUsername, nullptr, false},
    {"opcua_password", &GlobalConfig::OpcuaPassword, nullptr, true},
    {"client_certificate", &GlobalConfig::ClientCertificate, nullptr, false},
    {"client_certificate_key", &GlobalConfig::ClientCertificateKey, nullptr, false},
    {"gateway_model", &GlobalConfig::GatewayModel, nullptr, false},
    {"firmware_version", &GlobalConfig::FirmwareVersion, nullptr, false},
    {"velto_api_connection_string", &GlobalConfig::VeltoApiConnectionString, nullptr, false},
    {"velto_client_id", &GlobalConfig::VeltoClientId, nullptr, false},
    {"velto_api_token", &GlobalConfig::VeltoApiToken, nullptr, true},
    {"trace_mode", nullptr, &GlobalConfig::TraceMode, false},
    {"debug_mode", nullptr, &GlobalConfig::DebugMode, false},
    {"test_mode", nullptr, &GlobalConfig::TestMode, false},
}};

// Finds the name by the entry's position in kKeys, so k must be a reference into that table and
// never a copy, and the list below must keep the table's order.
const char* fieldName(const Key& k) {
  static const std::array<const char*, 23> names = {
      "SentryOrganisation", "SentryDsn",         "GatewayId",
      "GatewayPassword",    "ClientIpAddress",   "ControlCentrerURL",
      "TlsEnabled",         "CaCertificate",     "OpcuaIpAddress",
      "OpcuaPort",          "OpcuaTlsEnabled",   "OpcuaUsername",
      "OpcuaPassword",      "ClientCertificate", "ClientCertificateKey",
      "GatewayModel",       "FirmwareVersion",   "VeltoApiConnectionString",
      "VeltoClientId",      "VeltoApiToken",     "TraceMode",
      "DebugMode",          "TestMode"};
  return names[static_cast<std::size_t>(&k - kKeys.data())];
}

std::string lower(std::string_view s) {
  std::string r(s);
  // The cast matters because passing a negative char to tolower is undefined behaviour.
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// Accepts only the listed spellings: "True" and "t" pass, while "tRUE", "yes", "on" and an empty
// text are errors.
common::Result<bool> parseFlag(std::string_view text) {
  static constexpr std::array<std::string_view, 6> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> no = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(yes.begin(), yes.end(), text) != yes.end()) return true;
  if (std::find(no.begin(), no.end(), text) != no.end()) return false;
  return common::Errorf("parsing {:?}: invalid syntax", std::string(text));
}

// Adds a slash only where one is needed: "." and ".env" give "./.env", and an empty directory
// gives the bare name.
std::string joinPath(const fs::path& dir, std::string_view name) {
  std::string d = dir.string();
  if (!d.empty() && d.back() != '/') d.push_back('/');
  return d + std::string(name);
}

common::Result<std::string> readFile(const std::string& path) {
  std::error_code ec;
  // Opening a directory for reading can succeed and fail only later, so it is reported up front.
  // If the check itself fails it yields false, and the open below reports the reason.
  if (fs::is_directory(path, ec)) return common::SysError("read", path, EISDIR);
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::SysError("open", path, errno);
  std::stringstream ss;
  // For an empty file this sets the fail bit on ss, not on in, so the result is an empty text and
  // not an error.
  ss << in.rdbuf();
  if (in.bad()) return common::SysError("read", path, errno);
  return ss.str();
}

// Creates `path` with `content`, failing when anything has that name, a symbolic link included
// (dangling or not): a link is never written through.
common::Result<void> writeNewFile(const std::string& path, std::string_view content, mode_t mode) {
  // O_EXCL makes the existence check and the creation one atomic step, so a file that appears in
  // the meantime is not truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return common::SysError("open", path, errno);
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return common::SysError("write", path, err);
    }
    // write may take fewer bytes than asked; the loop carries on with the rest.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return common::SysError("close", path, errno);
  return common::Ok();
}

// What writeNewFile(path, ...) would meet, found without writing: a name that is taken, or a
// directory that takes no new file.
common::Result<void> couldWriteNewFile(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling link counts as a taken name, just as it does for
  // O_EXCL.
  if (::lstat(path.c_str(), &st) == 0) return common::SysError("open", path, EEXIST);
  // ENOENT also covers a missing parent directory; the access check below then fails and reports
  // that.
  if (errno != ENOENT) return common::SysError("open", path, errno);
  const fs::path dir = fs::path(path).parent_path();
  // Creating an entry needs write and search permission on the directory. A bare file name has an
  // empty parent path, which stands for the current directory.
  if (::access(dir.empty() ? "." : dir.c_str(), W_OK | X_OK) != 0) {
    return common::SysError("open", path, errno);
  }
  return common::Ok();
}

}  // namespace

// Reduces the document to lower-case keys with their scalar text; types are left to
// DecodeSettings, so a port written as 4840 or "4840" arrives as the same text. An empty or null
// document gives no keys, which is a success and leaves the defaults in force.
common::Result<SettingsFile> ParseSettingsFile(std::string_view text) {
  if (!common::IsYamlText(text))
    return common::Error("invalid YAML: control characters or invalid UTF-8");
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return common::Errorf("invalid YAML: {}", e.what());
  }
  SettingsFile file;
  if (!root.IsDefined() || root.IsNull()) return file;
  if (!root.IsMap()) return common::Error("invalid YAML: the document is not a mapping");
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) continue;
    const YAML::Node& v = kv.second;
    // A key without a value counts as absent, so the default or the environment decides.
    if (v.IsNull()) continue;
    // Escapes such as \N decode to bytes that are not UTF-8.
    if (v.IsScalar() && !common::IsValidUtf8(v.Scalar())) {
      return common::Errorf("invalid YAML: the value of {} is not valid UTF-8", kv.first.Scalar());
    }
    // nullopt marks a mapping or sequence. It is not an error here because only DecodeSettings
    // knows which keys matter: under an unknown key it is ignored. Keys differing only in case
    // share one entry, and the later one wins.
    file.values[lower(kv.first.Scalar())] = v.IsScalar() ? std::optional(v.Scalar()) : std::nullopt;
  }
  return file;
}

// Applies default, file and environment in rising priority for each key, stopping at the first bad
// value.
common::Result<GlobalConfig> DecodeSettings(const SettingsFile& file, const Environment& env) {
  GlobalConfig c;
  for (const Key& k : kKeys) {
    std::optional<std::string> value;
    if (auto it = file.values.find(std::string(k.name)); it != file.values.end()) {
      // Checked before the environment is consulted, so an override does not rescue a key holding
      // a mapping or sequence.
      if (!it->second)
        return common::Errorf("'{}' expected a scalar value, got a mapping or a sequence", k.name);
      value = it->second;
    }
    // An environment variable set to an empty text does not override, so it cannot be used to
    // blank a value from the file.
    if (auto e = env.Get(upper(k.name)); e && !e->empty()) value = e;
    if (!value) continue;
    if (k.text != nullptr) {
      c.*k.text = *value;
    } else {
      auto flag = parseFlag(*value);
      if (!flag)
        return common::Errorf("cannot parse '{}' as bool: {}", k.name, flag.error().Text());
      c.*k.flag = flag.value();
    }
  }
  return c;
}

std::string RenderSettingsFile(const GlobalConfig& config) {
  // Sorts pointers rather than the entries, because fieldName depends on the order of kKeys
  // itself.
  std::vector<const Key*> sorted;
  for (const Key& k : kKeys) sorted.push_back(&k);
  std::sort(sorted.begin(), sorted.end(),
            [](const Key* a, const Key* b) { return a->name < b->name; });
  YAML::Emitter e;
  e.SetOutputCharset(YAML::EscapeNonAscii);
  e << YAML::BeginMap;
  for (const Key* k : sorted) {
    e << YAML::Key << std::string(k->name) << YAML::Value;
    if (k->text != nullptr) {
      // The quotes keep an empty text from reading back as null and being skipped by
      // ParseSettingsFile.
      e << YAML::DoubleQuoted << config.*(k->text);
    } else {
      e << (config.*(k->flag) ? "true" : "false");
    }
  }
  e << YAML::EndMap;
  return std::string(e.c_str(), e.size()) + "\n";
}

std::string SettingsLine(const GlobalConfig& config) {
  std::string line = "{";
  for (const Key& k : kKeys) {
    if (&k != kKeys.data()) line.push_back(' ');
    line.append(fieldName(k));
    line.push_back(':');
    if (k.flag != nullptr) {
      line.append(config.*k.flag ? "true" : "false");
    } else if (k.secret && !(config.*k.text).empty()) {
      // Only a non-empty secret is masked, so the line still shows whether one is set.
      line.append("********");
    } else {
      // A line feed or an escape sequence in a value would split the line or drive the terminal.
      utils::AppendEscaped(line, config.*k.text);
    }
  }
  line.push_back('}');
  return line;
}

// Uses log, env and out without a null check, so the caller must set all three; sources may be
// null.
common::Result<GlobalConfig> LoadGlobalConfig(const SettingsContext& ctx) {
  utils::Logger& log = *ctx.log;
  SettingsSources sources;
  sources.dotenvFile = joinPath(ctx.workDir, ".env");
  // Runs before DecodeSettings, which reads the same environment object. A failure is recorded and
  // logged but does not stop the load.
  if (auto dotenv = LoadDotenv(sources.dotenvFile, *ctx.env); !dotenv) {
    sources.dotenvError = dotenv.error();
    log.Info("Use System-Environment Configuration!");
  }
  fs::path dir = ctx.workDir;
  // If etcDir is absent or cannot be opened, the working directory is used instead, without an
  // error.
  if (auto usable = checkPath(ctx.etcDir); usable && usable.value()) dir = ctx.etcDir;
  const std::string filePath = joinPath(dir, std::string(kSettingsBaseName) + ".yaml");
  sources.settingsFile = filePath;

  SettingsFile file;
  if (auto text = readFile(filePath)) {
    if (auto parsed = ParseSettingsFile(text.value())) {
      file = std::move(parsed).value();
    } else {
      sources.settingsError = parsed.error();
    }
  } else {
    sources.settingsError = text.error();
  }
  const bool fileRead = !sources.settingsError;
  // Handed out before decoding, so the caller learns which files were tried even when a later step
  // fails.
  if (ctx.sources != nullptr) *ctx.sources = sources;
  if (!fileRead) log.Infof("No {}.yaml file found!", kSettingsBaseName);

  auto decoded = DecodeSettings(file, *ctx.env);
  if (!decoded) return common::Errorf("Unable to decode into struct, {}", decoded.error().Text());
  GlobalConfig config = std::move(decoded).value();

  // A file that exists but could not be read or parsed also gets here. Its name is taken, so both
  // branches fail with EEXIST and the damaged file is left untouched instead of being replaced.
  if (!fileRead && ctx.readOnly) {
    if (auto w = couldWriteNewFile(filePath); !w) {
      return common::Errorf("Unable to write config file, {}", w.error().Text());
    }
  } else if (!fileRead) {
    log.Info("Write default config file");
    // The file holds passwords and tokens: readable by the owner only.
    if (auto w = writeNewFile(filePath, RenderSettingsFile(config), 0600); !w) {
      return common::Errorf("Unable to write config file, {}", w.error().Text());
    }
  }
  *ctx.out << SettingsLine(config) << std::endl;
  // The level is raised on the logger itself, so it stays in force for later users of the same
  // logger.
  if (config.DebugMode) {
    log.SetLevel(utils::Level::Debug);
    log.Info("Debug Mode is enabled");
  }
  if (config.TraceMode) log.Info("Trace Mode is enabled");
  if (config.TestMode) log.Info("Test Mode is enabled");
  return config;
}

void SetupGlobalConfig() {
  ProcessEnvironment env;
  SettingsContext ctx;
  ctx.env = &env;
  ctx.log = &SettingsLogger();
  ctx.out = &std::cout;
  auto config = LoadGlobalConfig(ctx);
  if (!config) {
    SettingsLogger().Fatal(config.error().Text());
    // Leaves GlobalConfigInstance null if Fatal returns.
    return;
  }
  GlobalConfigInstance = std::make_shared<const GlobalConfig>(std::move(config).value());
}

// Returns false only when the path does not exist; other obstacles, such as a missing permission,
// are errors. The trial open proves that the path can be read, which stat alone does not.
common::Result<bool> checkPath(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return common::SysError("stat", path.string(), errno);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::SysError("open", path.string(), errno);
  ::close(fd);
  return true;
}

utils::Logger& SettingsLogger() {
  // Created on first use, so it is ready even for a caller that runs during static initialisation,
  // and every call returns the same logger.
  static utils::Logger logger(utils::LoggerOptions{
      utils::Level::Info, utils::TimeLayout::Rfc1123Z, nullptr, nullptr, nullptr, {}});
  return logger;
}

}  // namespace configs
