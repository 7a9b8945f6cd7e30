/*
 * Tests how gateway settings are gathered and reported. Parsers for .env and YAML text come first,
 * then decoding with the environment laid over the file, then the one-line summary with its
 * masking and escaping. LoadGlobalConfigTest runs the whole load in a temporary tree, where the
 * environment wins over .env, which fills in only names that are not set, and both win over the
 * settings file and the defaults. The last test covers the path check by itself.
 */
#include "configs/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <sstream>

#include "support/files.hpp"
#include "support/recording_logger.hpp"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;

TEST(DotenvTest, Parses) {
  struct Case {
    std::string text;
    configs::DotenvVars want;
  };
  const std::vector<Case> cases = {
      {"A=1\nB = two words \n", {{"A", "1"}, {"B", "two words"}}},
      {"# comment\n\nexport C=3\r\n", {{"C", "3"}}},
      {"D=x # trailing\nE=a#b\nF=\n", {{"D", "x"}, {"E", "a#b"}, {"F", ""}}},
      {"G='single $x \\n'\nH=\"dq \\\"q\\\" \\n#\" # c\n",
       {{"G", "single $x \\n"}, {"H", "dq \"q\" \n#"}}},
      {"I=a=b", {{"I", "a=b"}}},
  };
  for (const auto& c : cases) {
    auto got = configs::ParseDotenv(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(got.value(), c.want) << c.text;
  }
  // In turn: no equals sign, a quote left open, a blank inside the key, and text after the closing
  // quote that is not a comment.
  for (std::string bad : {"NOEQUALS\n", "A='open\n", "BAD KEY=1\n", "J=\"x\" y\n"}) {
    EXPECT_FALSE(configs::ParseDotenv(bad)) << bad;
  }
}

// A .env file that cannot be read fails with the call, the path and the system's text.
TEST(DotenvTest, UnreadableFileNamesTheCallAndThePath) {
  testsupport::TempDir dir;
  configs::MapEnvironment env;
  auto missing = configs::LoadDotenv((dir / ".env").string(), env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "open " + (dir / ".env").string() + ": no such file or directory");
}

TEST(SettingsDecodeTest, FlagForms) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) {
    configs::MapEnvironment env({{"TLS_ENABLED", t}});
    EXPECT_TRUE(configs::DecodeSettings({}, env).value().TlsEnabled) << t;
  }
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) {
    configs::MapEnvironment env({{"TLS_ENABLED", f}});
    // The file says true, so a false result has to come from the environment and cannot be the
    // default showing through.
    configs::SettingsFile file{{{"tls_enabled", "true"}}};
    EXPECT_FALSE(configs::DecodeSettings(file, env).value().TlsEnabled) << f;
  }
  // Only the listed spellings count: mixed case such as tRUE is refused, and blanks are not
  // trimmed.
  for (std::string bad : {"yes", "on", "tRUE", " true"}) {
    configs::MapEnvironment env({{"TLS_ENABLED", bad}});
    auto r = configs::DecodeSettings({}, env);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().Text(), HasSubstr("tls_enabled"));
  }
  // An empty environment value is ignored.
  configs::MapEnvironment env({{"DEBUG_MODE", ""}, {"OPCUA_PORT", ""}});
  configs::SettingsFile file{{{"debug_mode", "True"}}};
  auto c = configs::DecodeSettings(file, env).value();
  EXPECT_TRUE(c.DebugMode);
  // The empty OPCUA_PORT falls back to the default, as the file does not name it; DEBUG_MODE falls
  // back to the file.
  EXPECT_EQ(c.OpcuaPort, "4840");
}

TEST(SettingsDecodeTest, FileKeysIgnoreCaseAndUnknownOnesAreIgnored) {
  auto file = configs::ParseSettingsFile(
      "OPCUA_IPADDRESS: plc.local\nOpcua_Port: 4841\nunknown: {a: 1}\ngateway_model:\n");
  ASSERT_TRUE(file);
  configs::MapEnvironment env;
  auto c = configs::DecodeSettings(file.value(), env).value();
  EXPECT_EQ(c.OpcuaIpAddress, "plc.local");
  EXPECT_EQ(c.OpcuaPort, "4841");
  // A key without a value is a YAML null and is read as empty text.
  EXPECT_EQ(c.GatewayModel, "");

  EXPECT_FALSE(configs::ParseSettingsFile("a: [1, 2"));
  EXPECT_FALSE(configs::ParseSettingsFile("- just\n- a list\n"));
  EXPECT_FALSE(configs::ParseSettingsFile(
      "gateway_model: \"a\\Nb\"\n"));  // decodes to a byte that is not UTF-8
  EXPECT_FALSE(configs::ParseSettingsFile("gateway_model: a\x7f\n"));
  // The mapping is valid YAML and passes the parser; it is the decoding that refuses it as the
  // value of a text setting.
  EXPECT_FALSE(configs::DecodeSettings(
      configs::ParseSettingsFile("gateway_identifier: {x: 1}").value(), env));
}

TEST(SettingsDecodeTest, SettingsLineMasksTheFourSecrets) {
  configs::GlobalConfig c;
  c.GatewayId = "gw-7";
  c.GatewayPassword = "pw-secret";
  c.OpcuaPassword = "opc-secret";
  c.VeltoApiToken = "token-secret";
  c.SentryDsn = "https://key@errors.example/1";
  c.TraceMode = true;
  // All four secrets are set here, since an empty one is shown as empty and not as asterisks.
  std::string line = configs::SettingsLine(c);
  EXPECT_THAT(line, testing::StartsWith("{SentryOrganisation: SentryDsn:******** GatewayId:gw-7 "
                                        "GatewayPassword:******** ClientIpAddress: "));
  EXPECT_THAT(line, HasSubstr(" OpcuaIpAddress:localhost OpcuaPort:4840 "));
  EXPECT_THAT(line, testing::EndsWith(" TraceMode:true DebugMode:false TestMode:false}"));
  // For the DSN a part of the value is searched for, so a mask that covered just the key would
  // fail as well.
  for (std::string secret : {"pw-secret", "opc-secret", "token-secret", "errors.example"}) {
    EXPECT_THAT(line, testing::Not(HasSubstr(secret)));
  }
}

// The line stays one line whatever the values hold: control characters are written as escapes,
// backslashes doubled so that an escape never reads like a value's own text; everything else is
// written as it is.
TEST(SettingsDecodeTest, SettingsLineEscapesControlCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gw-7", "gw-7"},
      {"Grüße \"GW\" 7:8 {x}", "Grüße \"GW\" 7:8 {x}"},
      {"gw\n7", "gw\\n7"},
      {"gw\r\n\t7\a\b\f\v", "gw\\r\\n\\t7\\a\\b\\f\\v"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"gw\\n7", "gw\\\\n7"},  // a backslash and an n, not a line feed
      {"nel\xC2\x85ls\xE2\x80\xA8", "nel\\u0085ls\\u2028"},
      {"bad\xff", "bad\\xff"},
  };
  for (const auto& [value, want] : cases) {
    configs::GlobalConfig c;
    c.GatewayId = value;
    // A second unmasked field gets the same value, so the escaping is seen to hold for more than
    // the identifier.
    c.CaCertificate = value;
    c.GatewayPassword = value;  // a secret stays masked
    const std::string line = configs::SettingsLine(c);
    EXPECT_THAT(line, HasSubstr(" GatewayId:" + want + " GatewayPassword:******** "));
    EXPECT_THAT(line, HasSubstr(" CaCertificate:" + want + " OpcuaIpAddress:localhost "));
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
  }
}

// Runs LoadGlobalConfig against a temporary tree and a made-up environment. The members outlive
// each call to Load, so a second call in the same test sees the files of the first, and its log
// lines and output are added to what is there.
class LoadGlobalConfigTest : public testing::Test {
 protected:
  // The working directory exists and the etc directory does not. With umask 022 an ordinary new
  // file would come out as 0644, so the 0600 expected below must be asked for by the code that
  // writes it.
  void SetUp() override {
    testsupport::UseFixedZone();
    fs::create_directories(work());
    ::umask(022);
  }
  fs::path etc() const { return dir.path() / "etc" / "velto-gateway"; }
  fs::path work() const { return dir.path() / "work"; }
  // Builds a fresh context each time and leaves readOnly and sources at their defaults; the
  // read-only test fills in its own.
  common::Result<configs::GlobalConfig> Load() {
    configs::SettingsContext ctx;
    ctx.etcDir = etc();
    ctx.workDir = work();
    ctx.env = &env;
    ctx.log = &logger.log;
    ctx.out = &out;
    return configs::LoadGlobalConfig(ctx);
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> msgs;
    // Cuts off whatever precedes the level, and + 1 drops the blank before it. In a line without "
    // level=", find returns npos, npos + 1 wraps to 0, and the whole line is kept.
    for (const auto& l : logger.Lines()) msgs.push_back(l.substr(l.find(" level=") + 1));
    return msgs;
  }

  testsupport::TempDir dir;
  configs::MapEnvironment env;
  testsupport::RecordingLogger logger;
  std::ostringstream out;
};

TEST_F(LoadGlobalConfigTest, NothingGivenWritesTheDefaultFileOwnerOnly) {
  auto c = Load();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c.value(), configs::GlobalConfig{});
  EXPECT_THAT(Messages(),
              ElementsAre("level=info msg=\"Use System-Environment Configuration!\"",
                          "level=info msg=\"No tarvo-substrate-delivery-config.yaml file found!\"",
                          "level=info msg=\"Write default config file\""));
  const fs::path file = work() / "tarvo-substrate-delivery-config.yaml";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions. Only the owner may read the
  // file, as it holds passwords in clear text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  YAML::Node y = YAML::LoadFile(file.string());
  // Every setting is written, even those at their defaults, so a new setting changes this count.
  ASSERT_EQ(y.size(), 23u);
  std::vector<std::string> keys;
  for (const auto& kv : y) keys.push_back(kv.first.Scalar());
  // Sorted keys keep the written file the same from one run to the next.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(y["opcua_ipaddress"].as<std::string>(), "localhost");
  EXPECT_EQ(y["opcua_port"].as<std::string>(), "4840");
  EXPECT_EQ(y["tls_enabled"].as<bool>(), false);
  EXPECT_EQ(y["gateway_password"].as<std::string>(), "");
  EXPECT_EQ(out.str(), configs::SettingsLine(configs::GlobalConfig{}) + "\n");

  // The written file reads back to the same settings, and is not written again.
  out.str("");
  const std::string written = testsupport::ReadFile(file);
  ASSERT_EQ(Load().value(), configs::GlobalConfig{});
  EXPECT_EQ(testsupport::ReadFile(file), written);
  // Three messages came from the first load and one from the second, which finds the settings file
  // and so neither reports it missing nor writes it.
  EXPECT_EQ(Messages().size(), 4u);  // only "Use System-Environment Configuration!" again
}

TEST_F(LoadGlobalConfigTest, EnvironmentValueLandsInTheWrittenFile) {
  env.Set("GATEWAY_IDENTIFIER", "gw-7");
  // Holds a colon, a # and a quote, characters with a meaning in YAML, so the value survives only
  // if the writer quotes it properly.
  env.Set("GATEWAY_PASSWORD", "s3cret:#\"x");
  auto c = Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c.value().GatewayId, "gw-7");
  YAML::Node y = YAML::LoadFile((work() / "tarvo-substrate-delivery-config.yaml").string());
  EXPECT_EQ(y["gateway_identifier"].as<std::string>(), "gw-7");
  EXPECT_EQ(y["gateway_password"].as<std::string>(), "s3cret:#\"x");
  EXPECT_THAT(out.str(), testing::Not(HasSubstr("s3cret")));
}

TEST_F(LoadGlobalConfigTest, AValueWithALineFeedLeavesTheSettingsLineOneLine) {
  // Unescaped, this value would break the line and make the rest look like a setting of its own.
  env.Set("GATEWAY_IDENTIFIER", "gw-7\nOpcuaPort:1");
  ASSERT_TRUE(Load());
  const std::string printed = out.str();
  // The first line feed found must be the last character, so there is exactly one.
  EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
  EXPECT_THAT(printed, HasSubstr(" GatewayId:gw-7\\nOpcuaPort:1 GatewayPassword: "));
}

TEST_F(LoadGlobalConfigTest, EnvironmentOverFileOverDefaultsAndDotenvNeverOverrides) {
  // The settings file goes into the etc directory and the .env file into the working directory, so
  // both places are searched in one load.
  fs::create_directories(etc());
  testsupport::WriteFile(etc() / "tarvo-substrate-delivery-config.yaml",
                         "opcua_port: 4841\nGATEWAY_MODEL: from-file\ntrace_mode: true\n");
  testsupport::WriteFile(work() / ".env",
                         "OPCUA_PORT=4843\nFIRMWARE_VERSION=from-dotenv\nOPCUA_USERNAME=dotenv\n");
  env.Set("OPCUA_PORT", "4842");
  env.Set("OPCUA_USERNAME",
          "");  // set but empty: the .env value is not taken, and empty is ignored
  auto c = Load();
  ASSERT_TRUE(c) << c.error();
  // Three sources name the port: 4841 in the file, 4843 in .env and 4842 in the environment, which
  // wins.
  EXPECT_EQ(c.value().OpcuaPort, "4842");
  EXPECT_EQ(c.value().GatewayModel, "from-file");
  // Neither the environment nor the settings file names this one, so here the .env value is used.
  EXPECT_EQ(c.value().FirmwareVersion, "from-dotenv");
  EXPECT_EQ(c.value().OpcuaUsername, "");
  EXPECT_TRUE(c.value().TraceMode);
  EXPECT_THAT(Messages(), ElementsAre("level=info msg=\"Trace Mode is enabled\""));
  // A settings file was found in etc, so no default file is written to the working directory.
  EXPECT_FALSE(fs::exists(work() / "tarvo-substrate-delivery-config.yaml"));
}

// A file that cannot be parsed is logged like a missing one, and the load goes on to write the
// defaults. That write refuses an existing file, so the load fails and the operator's text is
// kept.
TEST_F(LoadGlobalConfigTest, InvalidFileCannotBeReplaced) {
  const fs::path file = work() / "tarvo-substrate-delivery-config.yaml";
  testsupport::WriteFile(file, "opcua_port: [4841\n");
  auto c = Load();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(),
            "Unable to write config file, open " + file.string() + ": file exists");
  EXPECT_THAT(Messages(),
              ElementsAre(HasSubstr("Use System-Environment"), HasSubstr("No tarvo-substrate"),
                          HasSubstr("Write default config file")));
  EXPECT_EQ(testsupport::ReadFile(file), "opcua_port: [4841\n");
  // The settings line is printed for a successful load, not for a failed one.
  EXPECT_EQ(out.str(), "");
}

TEST_F(LoadGlobalConfigTest, DanglingLinkAtTheSettingsFileIsNeverWrittenThrough) {
  // A link whose target does not exist cannot be read, but it is not a missing file either: the
  // written file would land at its target, anywhere on the machine.
  const fs::path target = dir.path() / "outside.yaml";
  fs::create_symlink(target, work() / "tarvo-substrate-delivery-config.yaml");
  auto c = Load();
  ASSERT_FALSE(c);
  // Only the start is compared; what matters is that the write was refused and the target not
  // created.
  EXPECT_THAT(c.error().Text(), testing::StartsWith("Unable to write config file, "));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(LoadGlobalConfigTest, UndecodableFlagFails) {
  env.Set("TLS_ENABLED", "yes");
  auto c = Load();
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), testing::StartsWith("Unable to decode into struct, "));
  // Decoding fails before the default file is written, so a bad environment value leaves no file
  // behind.
  EXPECT_FALSE(fs::exists(work() / "tarvo-substrate-delivery-config.yaml"));
}

TEST_F(LoadGlobalConfigTest, ModesAreAnnouncedAndDebugLowersTheLevel) {
  env.Set("DEBUG_MODE", "1");
  env.Set("TEST_MODE", "true");
  ASSERT_TRUE(Load());
  EXPECT_EQ(logger.log.GetLevel(), utils::Level::Debug);
  auto m = Messages();
  // Guards the index below: with fewer than two messages m.size() - 2 would wrap around.
  ASSERT_GE(m.size(), 2u);
  // The messages about absent files come first, so the modes are looked up from the end, debug
  // before test.
  EXPECT_EQ(m[m.size() - 2], "level=info msg=\"Debug Mode is enabled\"");
  EXPECT_EQ(m.back(), "level=info msg=\"Test Mode is enabled\"");
}

// A read-only load writes nothing and fails only where a start would fail to write.
TEST_F(LoadGlobalConfigTest, ReadOnlyLoadWritesNothing) {
  const fs::path file = work() / "tarvo-substrate-delivery-config.yaml";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string wantError;      // empty: loads
    std::string wantFileError;  // why the file was not read; empty: it was
  };
  // The last two cases expect the same errors as an ordinary start: the defaults could not be
  // written over the invalid file, nor into a directory that is gone. With nothing given the write
  // would succeed, so the load does too, although wantFileError still tells why no file was read.
  const Case cases[] = {
      {"nothing given", [] {}, "", "open " + file.string() + ": no such file or directory"},
      {"a valid file", [&] { testsupport::WriteFile(file, "opcua_port: 4841\n"); }, "", ""},
      {"an invalid file", [&] { testsupport::WriteFile(file, "opcua_port: [4841\n"); },
       "Unable to write config file, open " + file.string() + ": file exists",
       "invalid YAML: yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
      {"no working directory", [&] { fs::remove_all(work()); },
       "Unable to write config file, open " + file.string() + ": no such file or directory",
       "open " + file.string() + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a file or removed the directory altogether, so it is made
    // anew.
    fs::remove_all(work());
    fs::create_directories(work());
    c.prepare();
    const auto before = testsupport::TreeState(dir.path());
    configs::SettingsContext ctx;
    ctx.etcDir = etc();
    ctx.workDir = work();
    ctx.env = &env;
    ctx.log = &logger.log;
    ctx.out = &out;
    // Load() does not set this or `sources`, hence the context filled in by hand.
    ctx.readOnly = true;
    configs::SettingsSources sources;
    ctx.sources = &sources;
    auto loaded = configs::LoadGlobalConfig(ctx);
    if (c.wantError.empty()) {
      EXPECT_TRUE(loaded) << loaded.error();
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().Text(), c.wantError);
    }
    // The path is reported in every case, even when there is no such file.
    EXPECT_EQ(sources.settingsFile, file.string());
    EXPECT_EQ(sources.settingsError ? sources.settingsError->Text() : "", c.wantFileError);
    // None of the cases creates a .env file, so its error is always present.
    EXPECT_TRUE(sources.dotenvError);
    EXPECT_EQ(testsupport::TreeState(dir.path()), before);
    // The logger is not cleared between the cases, so this covers all loads so far.
    EXPECT_THAT(Messages(), testing::Not(testing::Contains(HasSubstr("Write default config"))));
  }
}

TEST(CheckPathTest, Cases) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "file", "x");
  EXPECT_EQ(configs::checkPath(dir / "missing").value(), false);
  EXPECT_EQ(configs::checkPath(dir.path()).value(), true);
  // True means that something exists at the path, whether a directory or a plain file.
  EXPECT_EQ(configs::checkPath(dir / "file").value(), true);
  // Not a directory: its state cannot be told.
  auto below = configs::checkPath(dir / "file" / "below");
  // Unlike "missing", which is a plain false, a path that runs through a regular file fails in
  // stat itself, and the caller gets the error instead of an answer.
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().Text(),
            "stat " + (dir / "file" / "below").string() + ": not a directory");
}

}  // namespace
