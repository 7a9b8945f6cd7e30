#pragma once
// Global settings: built-in defaults, overridden by the settings file
// tarvo-substrate-delivery-config.yaml (in /etc/velto-gateway/ when readable, else the working
// directory), overridden by the environment (the key in capitals; empty values ignored), which a
// .env file in the working directory may fill. Loaded once at start-up into GlobalConfigInstance.
// Thread-safety: GlobalConfigInstance is set once during start-up and only read afterwards; the
// functions here are for the start-up thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "configs/environment.hpp"
#include "utils/logger.hpp"

namespace configs {

struct GlobalConfig {
  std::string SentryOrganisation;
  std::string SentryDsn;
  std::string GatewayId;
  std::string GatewayPassword;
  std::string ClientIpAddress;
  std::string ControlCentrerURL;
  bool TlsEnabled = false;
  std::string CaCertificate;
  std::string OpcuaIpAddress = "localhost";
  std::string OpcuaPort = "4840";
  bool OpcuaTlsEnabled = false;
  std::string OpcuaUsername;
  std::string OpcuaPassword;
  std::string ClientCertificate;
  std::string ClientCertificateKey;
  std::string GatewayModel;
  std::string FirmwareVersion;
  std::string VeltoApiConnectionString;
  std::string VeltoClientId;
  std::string VeltoApiToken;
  bool TraceMode = false;
  bool DebugMode = false;
  bool TestMode = false;

  bool operator==(const GlobalConfig&) const = default;
};

// The process-wide settings; null until SetupGlobalConfig has run, never replaced afterwards.
extern std::shared_ptr<const GlobalConfig> GlobalConfigInstance;

inline constexpr std::string_view kSettingsBaseName = "tarvo-substrate-delivery-config";

// The settings file's content: values by lower-cased key; nullopt for a value that is not a
// scalar (a mapping or a sequence). Null values are left out.
struct SettingsFile {
  std::map<std::string, std::optional<std::string>> values;
};

// Parses the settings file's text. Fails on invalid YAML and on a document that is not a mapping;
// an empty document is an empty mapping.
common::Result<SettingsFile> ParseSettingsFile(std::string_view text);

// The effective settings: environment over file over defaults. Fails when a flag's text is not one
// of 1 t T TRUE true True 0 f F FALSE false False, or a value is not a scalar.
common::Result<GlobalConfig> DecodeSettings(const SettingsFile& file, const Environment& env);

// The settings file as written at start-up: every key in alphabetical order.
std::string RenderSettingsFile(const GlobalConfig& config);

// The settings line for standard output, the four secrets masked; control characters and
// backslashes in the values are escaped (utils::AppendEscaped), so it is always one line.
std::string SettingsLine(const GlobalConfig& config);

// What a load read, for those who show it (the check command).
struct SettingsSources {
  std::string dotenvFile;  // the .env file looked for
  // Why it was not read; none when it was.
  std::optional<common::Error> dotenvError;
  std::string settingsFile;  // the settings file looked for
  // Why it was not read (missing, unreadable, not valid YAML); none when it was.
  std::optional<common::Error> settingsError;
};

// Where the settings module looks and what it talks to.
struct SettingsContext {
  std::filesystem::path etcDir = "/etc/velto-gateway/";
  std::filesystem::path workDir = ".";
  Environment* env = nullptr;
  utils::Logger* log = nullptr;  // the settings logger
  std::ostream* out = nullptr;   // standard output
  // Writes no file: where a start would write the settings file, the load goes on without it,
  // failing only where writing it would fail (a file of that name exists, or the directory takes
  // no new file).
  bool readOnly = false;
  SettingsSources* sources = nullptr;  // filled when set
};

// Loads the settings as start-up does, logging through ctx.log and writing the settings line to
// ctx.out; a missing or unusable settings file is written (permissions 0600, never overwriting)
// unless ctx.readOnly. Fails with the text of the fatal record ("Unable to decode into struct,
// ..." or "Unable to write config file, ...").
common::Result<GlobalConfig> LoadGlobalConfig(const SettingsContext& ctx);

// Start-up step: LoadGlobalConfig with the real directories, environment, settings logger and
// standard output; a failure is a fatal record (the process ends with status 1). Sets
// GlobalConfigInstance.
void SetupGlobalConfig();

// True when `path` exists and can be opened for reading; an error when its state cannot be read
// or it cannot be opened; false without error when it does not exist.
common::Result<bool> checkPath(const std::filesystem::path& path);

// The settings logger: text records on standard error, info level (debug in debug mode). The node
// map loader uses it as well.
utils::Logger& SettingsLogger();

}  // namespace configs
