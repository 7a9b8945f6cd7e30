#include "gateway/status_board.hpp"

#include <fmt/format.h>
#include <time.h>

#include <utility>

#include "common/clock.hpp"

namespace gateway {

namespace {

// "42 s", "13m", "2h 13m", "3d 4h".
std::string age(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto s = duration_cast<seconds>(d).count();
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  if (s < 86400) return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
  return fmt::format("{}d {}h", s / 86400, (s % 86400) / 3600);
}

// Local time of day, 12:03:55.
std::string clock(common::SystemClock::time_point t) {
  const time_t sec = common::SystemClock::to_time_t(t);
  tm local{};
  localtime_r(&sec, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// 1,204.
std::string thousands(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The line stays short: a long error text is cut.
constexpr std::size_t kErrorText = 96;

class ErrorHookImpl final : public utils::Hook {
 public:
  explicit ErrorHookImpl(StatusBoard& board) : board_(board) {}
  bool Fires(utils::Level level) const override { return level <= utils::Level::Error; }
  common::Result<void> Fire(const utils::Record& record) override {
    board_.LastError(record.time, record.message);
    return common::Ok();
  }

 private:
  StatusBoard& board_;
};

}  // namespace

StatusBoard::StatusBoard(Setup setup) : setup_(std::move(setup)) {}

StatusBoard::Serving::~Serving() {
  if (board_) board_->served();
}

void StatusBoard::Registering() {
  common::concurrency::MutexLock lock(mu_);
  registeredAt_.reset();
  heartbeatAt_.reset();
}

void StatusBoard::Registered() {
  common::concurrency::MutexLock lock(mu_);
  registeredAt_ = common::SteadyClock::now();
  heartbeatAt_.reset();
}

void StatusBoard::HeartbeatAnswered() {
  common::concurrency::MutexLock lock(mu_);
  heartbeatAt_ = common::SteadyClock::now();
}

void StatusBoard::PlcLink(bool up) {
  common::concurrency::MutexLock lock(mu_);
  if (up) {
    plcLostAt_.reset();
  } else if (plcUp_ || !plcLostAt_) {
    plcLostAt_ = common::SystemClock::now();
  }
  plcUp_ = up;
}

StatusBoard::Serving StatusBoard::Serve() {
  common::concurrency::MutexLock lock(mu_);
  ++open_;
  return Serving(this);
}

void StatusBoard::served() {
  common::concurrency::MutexLock lock(mu_);
  --open_;
  ++served_;
}

void StatusBoard::LastError(common::SystemClock::time_point at, std::string text) {
  if (text.size() > kErrorText) {
    // Cut before a character, never inside one: the line goes to the service manager as text.
    std::size_t cut = kErrorText - 3;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  // One line: a record's line breaks would end the status line.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  common::concurrency::MutexLock lock(mu_);
  lastErrorAt_ = at;
  lastError_ = std::move(text);
}

std::shared_ptr<utils::Hook> StatusBoard::ErrorHook() {
  return std::make_shared<ErrorHookImpl>(*this);
}

StatusBoard::Figures StatusBoard::figures() const {
  const auto now = common::SteadyClock::now();
  common::concurrency::MutexLock lock(mu_);
  Figures f;
  if (!setup_.configured) {
    f.controlCentre = "unconfigured";
  } else if (!registeredAt_) {
    f.controlCentre = "registering";
  } else {
    f.controlCentre = "registered " + age(now - *registeredAt_);
    if (heartbeatAt_) f.controlCentre += " (heartbeat " + age(now - *heartbeatAt_) + " ago)";
  }
  if (setup_.testMode) {
    f.plc = "test mode";
  } else if (plcUp_) {
    f.plc = "connected, " + setup_.plcSecurity;
  } else if (plcLostAt_) {
    f.plc = "link lost since " + clock(*plcLostAt_);
  } else {
    f.plc = "not connected";
  }
  f.served = served_;
  f.open = open_;
  if (lastErrorAt_) f.lastError = clock(*lastErrorAt_) + " " + lastError_;
  return f;
}

std::string StatusBoard::Line() const {
  const Figures f = figures();
  std::string line = fmt::format("control centre: {} | PLC: {} | requests: {} served, {} open",
                                 f.controlCentre, f.plc, thousands(f.served), thousands(f.open));
  if (!f.lastError.empty()) line += " | last error " + f.lastError;
  return line;
}

void StatusBoard::Record(const utils::Logger& log) const {
  const Figures f = figures();
  log.WithField("control_centre", f.controlCentre)
      .WithField("plc", f.plc)
      .WithField("requests_served", f.served)
      .WithField("requests_open", f.open)
      .WithField("last_error", f.lastError)
      .Info("status");
}

}  // namespace gateway
