/*
 * Tests the node map's life from built-in defaults to YAML, JSON and compressed JSON, and its
 * loading from disk. The first tests work on text in memory; those on NodeMapFileTest run against
 * a temporary tree and look at the file, the printed text, the log and the shared
 * ServiceConfigInstance. Together they fix which directory is used, when a default file is
 * written, and that failures and read-only loads leave the disk as it was.
 */
#include "configs/service_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/compressed_json.hpp"
#include "support/files.hpp"
#include "support/recording_logger.hpp"

namespace {

namespace fs = std::filesystem;
using configs::SubstrateDeliveryServiceConfig;
using testing::ElementsAre;
using testing::HasSubstr;

TEST(ServiceConfigTest, DefaultsRoundTripThroughTheFileForm) {
  const auto defaults = configs::DefaultConfig();
  EXPECT_EQ(defaults.GetStorageLocationNode.RequestStatus,
            R"(ns=3;s="GetStorageLocationData"."requestStatus")");
  EXPECT_EQ(defaults.RequestManureStation.StorageLocationId,
            R"(ns=3;s="RequestManureStationData"."storageTypeId")");
  EXPECT_EQ(defaults.CustomerDataNode.Material.Unit, R"(ns=3;s="customerData"."material"."unit")");
  EXPECT_EQ(defaults.StartTransactionNode.PumpingSourceTemplate,
            R"(ns=4;s="fillingStation%dData"."pumpingSource")");
  // RequestGate.Reason is the default that is empty, which makes it the handy field below for
  // telling "left out" from "given as empty".
  EXPECT_EQ(defaults.RequestGate.Reason, "");
  EXPECT_FALSE(defaults.PumpingSourcesByFillingstation);

  const std::string yaml = configs::EncodeServiceConfig(defaults);
  EXPECT_THAT(yaml, HasSubstr("\n  Reason: \"\"\n"));
  // The file's key is Authorization although the member is AuthorizationNode; the compressed JSON
  // further down uses the member names instead.
  EXPECT_THAT(yaml, HasSubstr("\nAuthorization:\n  RequestStatus: "));
  EXPECT_THAT(yaml, HasSubstr("\n  Material:\n    DeliveredQuantity: "));
  SubstrateDeliveryServiceConfig blank;
  // Decoding starts from the values passed in. With this text preset, the round trip succeeds only
  // if the file's explicit "" overwrites it.
  blank.RequestGate.Reason = "will be replaced";
  auto back = configs::DecodeServiceConfig(yaml, blank);
  ASSERT_TRUE(back) << back.error();
  auto want = defaults;
  want.PumpingSourcesByFillingstation.emplace();  // written as {}, read back as an empty map
  EXPECT_EQ(back.value(), want);
}

// The package ships the built-in node map among its examples, for an operator to copy before the
// first start: it must be the file a first start would write.
TEST(ServiceConfigTest, ThePackagesExampleNodeMapIsTheBuiltInOne) {
  const std::string example = testsupport::ReadFile(fs::path(GW_SOURCE_DIR) / "packaging" /
                                                    "examples" / "substrate-delivery-nodes.yaml");
  EXPECT_EQ(example, configs::EncodeServiceConfig(configs::DefaultConfig()));
}

// Decoding overlays the file on the given defaults: one named field changes, its neighbours stay,
// and unknown keys are passed over both at the top level and inside a record.
TEST(ServiceConfigTest, DecodeKeepsDefaultsForWhatTheFileLeavesOut) {
  auto c = configs::DecodeServiceConfig(
      "RequestGate:\n  Reason: ns=3;s=\"RequestGateData\".\"reason\"\n"
      "Unknown: 1\nStopTransaction:\n  Other: x\n",
      configs::DefaultConfig());
  ASSERT_TRUE(c) << c.error();
  auto want = configs::DefaultConfig();
  want.RequestGate.Reason = R"(ns=3;s="RequestGateData"."reason")";
  EXPECT_EQ(c.value(), want);
}

TEST(ServiceConfigTest, DecodeFailures) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "EOF"},
      {"# only a comment\n", "EOF"},
      {"RequestGate: [1, 2", ""},
      {"RequestGate: plain", "line 1: cannot decode a scalar into the record RequestGate"},
      {"CustomerData:\n  Material:\n    Unit: {a: b}\n",
       "line 3: cannot decode a mapping into the text CustomerData.Material.Unit"},
      {"PumpingSourcesByFillingstation:\n  one: x\n", "integer filling-station number"},
      {"- a\n- b\n", "cannot decode a sequence into the node map"},
      {"RequestGate:\n  Reason: \"a\\Nb\"\n",
       "line 2: the text RequestGate.Reason is not valid UTF-8"},
      {"RequestGate:\n  Reason: a\x01b\n", "control characters"},
  };
  for (const auto& c : cases) {
    auto r = configs::DecodeServiceConfig(c.text, configs::DefaultConfig());
    ASSERT_FALSE(r) << c.text;
    // An empty `want` is found in any text, so for the unclosed sequence only the failure itself
    // is checked, not its wording.
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want)) << c.text;
  }
}

TEST(ServiceConfigTest, PumpingSourcesJsonForms) {
  auto filled = configs::DecodeServiceConfig(
      "PumpingSourcesByFillingstation:\n  2: two\n  1: one\n  10: ten\n", configs::DefaultConfig());
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled.value().PumpingSourcesByFillingstation->size(), 3u);
  // Parsed into ordered_json so that the order in the output survives the parse and can be
  // compared.
  auto j = nlohmann::ordered_json::parse(configs::ServiceConfigJson(&filled.value()));
  // Keys are sorted as text and not as numbers, hence "10" before "2", whatever order the file
  // had.
  EXPECT_EQ(j["PumpingSourcesByFillingstation"].dump(), R"({"1":"one","10":"ten","2":"two"})");

  auto empty = configs::DecodeServiceConfig("PumpingSourcesByFillingstation: {}\n",
                                            configs::DefaultConfig());
  EXPECT_EQ(nlohmann::json::parse(
                configs::ServiceConfigJson(&empty.value()))["PumpingSourcesByFillingstation"]
                .dump(),
            "{}");
  // A map that was never given differs from an empty one: the former becomes null in the JSON, the
  // latter {}.
  auto never = configs::DefaultConfig();
  EXPECT_TRUE(
      nlohmann::json::parse(configs::ServiceConfigJson(&never))["PumpingSourcesByFillingstation"]
          .is_null());
  EXPECT_EQ(configs::ServiceConfigJson(nullptr), "null");
}

TEST(ServiceConfigTest, CompressedFormDecodesToTheJsonWithFieldNames) {
  auto c = configs::DefaultConfig();
  // The byte 0xff cannot occur in UTF-8. The output must carry U+FFFD in its place, the bytes ef
  // bf bd, because JSON text has to be valid UTF-8.
  c.AuthorizationNode.IdTag = "bad \xff utf-8";
  auto j = testsupport::ExpandJson(configs::CompressServiceConfig(&c));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // ElementsAre compares the order as well, so moving a field in the output fails here even if its
  // name stays.
  EXPECT_THAT(keys, ElementsAre("GetStorageLocationNode", "RequestManureStation", "GetStorageLevel",
                                "RequestGate", "AuthorizationNode", "CustomerDataNode",
                                "PumpingSourcesByFillingstation", "StartTransactionNode",
                                "StopTransactionNode"));
  EXPECT_EQ(j["CustomerDataNode"]["Material"]["PricePerUnit"],
            R"(ns=3;s="customerData"."material"."pricePerUnit")");
  EXPECT_EQ(j["AuthorizationNode"]["IdTag"], "bad \xef\xbf\xbd utf-8");
  EXPECT_TRUE(testsupport::ExpandJson(configs::CompressServiceConfig(nullptr)).is_null());
}

// Gives each test its own temporary tree and a context that points into it. The working directory
// is created but the etc directory is not, so a test starts as on a machine where nothing has been
// set up, and prepares whatever else it needs.
class NodeMapFileTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    ctx.etcDir = dir.path() / "etc" / "velto-gateway";
    ctx.workDir = work();
    ctx.log = &logger.log;
    ctx.out = &out;
    // The instance is shared by the whole process, so it is cleared before and after each test;
    // otherwise a map loaded by one test could pass for the result of the next.
    configs::ServiceConfigInstance.reset();
  }
  void TearDown() override { configs::ServiceConfigInstance.reset(); }
  fs::path work() const { return dir.path() / "work"; }

  testsupport::TempDir dir;
  testsupport::RecordingLogger logger;
  std::ostringstream out;
  // Holds pointers to `logger` and `out`; being declared after them, it is destroyed first.
  configs::NodeMapContext ctx;
};

TEST_F(NodeMapFileTest, MissingFileIsCreatedInTheEtcDirectory) {
  configs::SetupServiceConfig(ctx);
  const auto path = ctx.etcDir / "substrate-delivery-nodes.yaml";
  // Asserted before the dereference below, as the instance stays unset when loading fails.
  ASSERT_TRUE(configs::ServiceConfigInstance);
  EXPECT_EQ(*configs::ServiceConfigInstance, configs::DefaultConfig());
  EXPECT_EQ(out.str(),
            "Configuration file not found. Creating the default configuration.\n"
            "default configuration was created in " +
                path.string() + ".\n");
  EXPECT_EQ(testsupport::ReadFile(path), configs::EncodeServiceConfig(configs::DefaultConfig()));

  // The next start reads the file back.
  out.str("");
  auto again = configs::LoadConfig(ctx);
  ASSERT_TRUE(again);
  // Only one record is compared: the unset pumping-source map is written as {} and read back as an
  // empty map, so the whole would not be equal.
  EXPECT_EQ(again.value().RequestGate, configs::DefaultConfig().RequestGate);
  EXPECT_EQ(out.str(), "");
}

TEST_F(NodeMapFileTest, UncreatableEtcDirectoryFallsBackToTheWorkingDirectory) {
  // An ordinary file takes the place of the parent of etcDir, so creating the directories fails
  // one level above the directory wanted. That is why the expected warning names etcDir first and
  // then `blocker` as the argument of mkdir.
  const fs::path blocker = dir.path() / "etc";
  testsupport::WriteFile(blocker, "a file where the directory should be");
  const std::string path = configs::getConfigPath(ctx);
  EXPECT_EQ(path, (work() / "substrate-delivery-nodes.yaml").string());
  ASSERT_EQ(logger.Lines().size(), 1u);
  // The error names the call and the directory that could not be made.
  EXPECT_THAT(logger.Lines()[0],
              HasSubstr("level=warning msg=\"Could not create directory " + ctx.etcDir.string() +
                        ": mkdir " + blocker.string() + ": not a directory\""));
}

// Failures of the file calls name the call and the file, with the system's text in lower case.
TEST_F(NodeMapFileTest, FileFailuresNameTheCallAndThePath) {
  const fs::path missing = dir.path() / "missing" / "nodes.yaml";
  // Opening a directory for reading succeeds on Linux and the read then fails, so the last case
  // expects "read" and not "open" in its error.
  fs::create_directories(ctx.etcDir / "substrate-delivery-nodes.yaml");  // a directory
  struct Case {
    std::string name;
    std::function<common::Result<void>()> run;
    std::string want;
  };
  // /dev/full accepts the open and refuses the data with "no space left on device", which
  // separates a failed write from the failed open of the first case.
  const Case cases[] = {
      {"created in a missing directory",
       [&] { return configs::SaveConfig(configs::DefaultConfig(), missing.string(), &out); },
       "error creating file: open " + missing.string() + ": no such file or directory"},
      {"written to a full device",
       [&] { return configs::SaveConfig(configs::DefaultConfig(), "/dev/full", &out); },
       "error encoding yaml file: write /dev/full: no space left on device"},
      {"a directory in its place",
       [&]() -> common::Result<void> {
         auto loaded = configs::LoadConfig(ctx);
         // Passes on the error alone, so that a load fits the same Result<void> signature as the
         // saves.
         if (!loaded) return loaded.error();
         return common::Ok();
       },
       "error decoding yaml file: read " + (ctx.etcDir / "substrate-delivery-nodes.yaml").string() +
           ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// A read-only load finds the file a start would use, creates nothing and says nothing.
TEST_F(NodeMapFileTest, ReadOnlyLoadCreatesNothing) {
  const fs::path etcFile = ctx.etcDir / "substrate-delivery-nodes.yaml";
  const fs::path workFile = work() / "substrate-delivery-nodes.yaml";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    fs::path wantPath;
    bool wantMissing;
    std::string wantReason;  // RequestGate.Reason as loaded
  };
  // The second case puts a file where the etc directory's parent should be, so the load must
  // settle on the working directory. In the first, etc is merely absent and could be made, so its
  // path is still the one reported.
  const Case cases[] = {
      {"no etc directory yet", [] {}, etcFile, true, ""},
      {"an etc directory that cannot be made",
       [&] { testsupport::WriteFile(dir.path() / "etc", "a file"); }, workFile, true, ""},
      {"a file in the etc directory",
       [&] {
         fs::create_directories(ctx.etcDir);
         testsupport::WriteFile(etcFile, "RequestGate:\n  Reason: ns=3;s=\"r\"\n");
       },
       etcFile, false, "ns=3;s=\"r\""},
  };
  ctx.readOnly = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, be it a directory or the plain file named etc.
    fs::remove_all(dir.path() / "etc");
    c.prepare();
    // Taken after the preparation, so that any difference later comes from the load itself.
    const auto before = testsupport::TreeState(dir.path());
    configs::NodeMapSource source;
    auto loaded = configs::LoadConfig(ctx, &source);
    // A missing file is no error here: the defaults are returned, with their empty Reason, and
    // `source.missing` tells the two apart.
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(source.path, c.wantPath.string());
    EXPECT_EQ(source.missing, c.wantMissing);
    EXPECT_EQ(loaded.value().RequestGate.Reason, c.wantReason);
    EXPECT_EQ(testsupport::TreeState(dir.path()), before);
  }
  EXPECT_EQ(out.str(), "");
  // Checked after all cases, so it includes the one whose etc directory cannot be made, which
  // draws a warning in an ordinary start.
  EXPECT_THAT(logger.Lines(), testing::IsEmpty());
}

// An empty file exists, so it is not replaced by the defaults as a missing one would be. The
// failure is printed, and the instance stays unset.
TEST_F(NodeMapFileTest, EmptyFileLeavesTheInstanceUnset) {
  fs::create_directories(ctx.etcDir);
  testsupport::WriteFile(ctx.etcDir / "substrate-delivery-nodes.yaml", "");
  configs::SetupServiceConfig(ctx);
  EXPECT_FALSE(configs::ServiceConfigInstance);
  EXPECT_EQ(out.str(), "error loading configuration: error decoding yaml file: EOF\n");
}

TEST_F(NodeMapFileTest, SymbolicLinksAreReadButNeverWrittenThrough) {
  fs::create_directories(ctx.etcDir);
  fs::create_directories(dir.path() / "outside");
  const fs::path path = ctx.etcDir / "substrate-delivery-nodes.yaml";
  const fs::path target = dir.path() / "outside" / "nodes.yaml";

  // A dangling link is no missing file: neither the probe for write access nor the file with the
  // defaults may create its target.
  fs::create_symlink(target, path);
  configs::SetupServiceConfig(ctx);
  EXPECT_FALSE(configs::ServiceConfigInstance);
  EXPECT_EQ(out.str(), "error loading configuration: error opening configuration file: open " +
                           path.string() + ": no such file or directory\n");
  EXPECT_FALSE(fs::exists(target));
  // The link must still be there too: replacing it with a regular file would also have left the
  // target absent.
  EXPECT_TRUE(fs::is_symlink(path));

  // Writing the file refuses the link as well.
  auto saved = configs::SaveConfig(configs::DefaultConfig(), path.string(), &out);
  ASSERT_FALSE(saved);
  // This is the system's text for ELOOP, which open reports on Linux when it is told not to follow
  // a link and finds one.
  EXPECT_EQ(saved.error().Text(),
            "error creating file: open " + path.string() + ": too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(target));

  // A link to a real node map placed by the operator is read as before.
  testsupport::WriteFile(target, "RequestGate:\n  Reason: ns=3;s=\"reason\"\n");
  // Same link and same call as before; only the target now exists, so reading through a link is
  // allowed.
  configs::SetupServiceConfig(ctx);
  ASSERT_TRUE(configs::ServiceConfigInstance);
  EXPECT_EQ(configs::ServiceConfigInstance->RequestGate.Reason, "ns=3;s=\"reason\"");
}

}  // namespace
