// Records per second formatted and written by the logger to the rotating log file (5 MiB
// rotation with gzip'd backups in the background), as SetupLogger wires it minus standard error.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "utils/logger.hpp"
#include "utils/rotating_file.hpp"

namespace {

namespace fs = std::filesystem;

// Gives a benchmark its own log file in a temporary directory and removes both afterwards. The
// logger reaches the file through a raw pointer, so nothing may log once the destructor has begun.
struct Fixture {
  fs::path dir;
  std::unique_ptr<utils::RotatingFile> file;
  std::unique_ptr<utils::Logger> log;
  Fixture() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("gw-bench-" + std::to_string(rd()));
    utils::RotatingFileOptions o;
    o.filename = dir / "velto-substrate-delivery.log";
    file = std::make_unique<utils::RotatingFile>(o);
    utils::LoggerOptions lo;
    lo.layout = utils::TimeLayout::Rfc1123Z;
    // Captures the bare pointer, not the owner: the RotatingFile must stay alive and in place for
    // as long as records are written.
    lo.output = [f = file.get()](std::string_view line) { return f->Write(line); };
    log = std::make_unique<utils::Logger>(lo);
  }
  ~Fixture() {
    // The writer goes first, so that it no longer exists when its directory is deleted.
    file.reset();
    // With an error_code, remove_all reports a failed removal there instead of throwing a
    // filesystem_error out of a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_LogDefaultInfoToFile(benchmark::State& state) {
  Fixture f;
  // Built once outside the loop, so attaching the field is not part of the measured time.
  const utils::Entry entry = f.log->WithField("message", "CaptureProcess");
  std::int64_t n = 0;
  for (auto _ : state) {
    entry.Infof("CaptureProcess request received. ServiceId: {}", "substrate-delivery");
    ++n;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_LogDefaultInfoToFile)->UseRealTime();

void BM_WarningWithFieldsToFile(benchmark::State& state) {
  Fixture f;
  std::int64_t n = 0;
  // Here the three fields are attached anew in each pass, so their cost counts, and the changing
  // attempt number makes the records differ.
  for (auto _ : state) {
    f.log->WithField("node", R"(ns=3;s="GetStorageLevelData"."level")")
        .WithField("attempt", n)
        .WithField("status", 20)
        .Warnf("read of {} failed", "level");
    ++n;
  }
  state.SetItemsProcessed(n);
}
// Wall time also covers waiting on the disk, which CPU time would leave out.
BENCHMARK(BM_WarningWithFieldsToFile)->UseRealTime();

// The logger's own cost (fields, cut, format, lock) with an output that drops the line.
void BM_WarningWithFieldsDiscarded(benchmark::State& state) {
  utils::LoggerOptions lo;
  lo.layout = utils::TimeLayout::Rfc1123Z;
  lo.output = [](std::string_view line) {
    benchmark::DoNotOptimize(line.data());
    return common::Result<void>(common::Ok());
  };
  utils::Logger log(lo);
  std::int64_t n = 0;
  for (auto _ : state) {
    log.WithField("node", R"(ns=3;s="GetStorageLevelData"."level")")
        .WithField("attempt", n)
        .WithField("status", 20)
        .Warnf("read of {} failed", "level");
    ++n;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_WarningWithFieldsDiscarded);

// A DataTransfer record whose data is a megabyte of outside text: 8 KiB of it are written.
void BM_MegabyteFieldToFile(benchmark::State& state) {
  Fixture f;
  const utils::Entry entry =
      f.log->WithField("message", "DataTransfer").WithField("data", std::string(1 << 20, 'x'));
  std::int64_t bytes = 0;
  for (auto _ : state) {
    entry.Info("DataTransfer request received");
    // Counts the field's full 1,048,576 bytes, not the 8 KiB written, so the reported rate is 128
    // times that of the field text reaching the file.
    bytes += 1 << 20;
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_MegabyteFieldToFile)->UseRealTime();

void BM_DebugFilteredOut(benchmark::State& state) {
  Fixture f;
  // Fixture sets no level, so this measures a dropped record only while the default of
  // LoggerOptions excludes debug.
  for (auto _ : state) f.log->Debugf("polling {} again", 42);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugFilteredOut);

void BM_FormatRecordOnly(benchmark::State& state) {
  // The time is taken once, which keeps the clock read out of the loop.
  utils::Record r{std::chrono::system_clock::now(),
                  utils::Level::Info,
                  "CaptureProcess request received. ServiceId: substrate-delivery",
                  {{"message", "CaptureProcess"}}};
  std::string out;
  for (auto _ : state) {
    out.clear();
    utils::FormatRecord(r, utils::TimeLayout::Rfc1123Z, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatRecordOnly);

}  // namespace

BENCHMARK_MAIN();
