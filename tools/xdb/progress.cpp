// Progress on standard error for the commands that may run long: a bar or a
// count that a loop updates, or, around one long call that tells nothing of
// its progress, the time it has taken so far. Shown only when standard error
// is a terminal, and only once the command has run for a second.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tool.h"

namespace xdbtool {

namespace {

constexpr int BAR_WIDTH = 30;
constexpr int LINE_WIDTH = 60;
constexpr auto REDRAW = std::chrono::milliseconds(100);
constexpr auto TICK = std::chrono::milliseconds(500);

// The time before anything is shown: a second, or XDB_PROGRESS_DELAY_MS
// milliseconds where that is set (the tests show progress at once so).
std::chrono::milliseconds
show_after()
{
    const char* text = std::getenv("XDB_PROGRESS_DELAY_MS");
    if (text && *text) {
        char* end = nullptr;
        long value = std::strtol(text, &end, 10);
        if (end && *end == '\0' && value >= 0)
            return std::chrono::milliseconds(value);
    }
    return std::chrono::seconds(1);
}

}  // namespace

Progress::Progress(bool enabled, std::string unit, int64_t total)
    : enabled_(enabled && isatty(STDERR_FILENO)), unit_(std::move(unit)), total_(total),
      start_(Clock::now()), delay_(show_after())
{
}

Progress::~Progress()
{
    finish();
}

void
Progress::draw(const std::string& line)
{
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
    shown_ = true;
}

void
Progress::update(int64_t items, int64_t done)
{
    if (!enabled_)
        return;
    Clock::time_point now = Clock::now();
    if (now - start_ < delay_ || (shown_ && now - last_ < REDRAW))
        return;
    last_ = now;
    char line[128];
    if (total_ > 0) {
        double part = std::min(1.0, static_cast<double>(done) / static_cast<double>(total_));
        int filled = static_cast<int>(part * BAR_WIDTH);
        std::snprintf(line, sizeof line, "[%s%s] %3d%%  %lld %s", std::string(filled, '#').c_str(),
                      std::string(BAR_WIDTH - filled, ' ').c_str(), static_cast<int>(part * 100),
                      static_cast<long long>(items), unit_.c_str());
    } else {
        std::snprintf(line, sizeof line, "%lld %s", static_cast<long long>(items), unit_.c_str());
    }
    draw(line);
}

void
Progress::run_clock(const std::string& doing)
{
    if (!enabled_)
        return;
    // Without a delay the first line is drawn before the call starts.
    if (delay_.count() == 0)
        draw(doing + " ... 0 s");
    clock_ = std::thread([this, doing]() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_.wait_until(lock, start_ + delay_, [this]() { return stopping_; }))
            return;
        for (;;) {
            double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
            char line[128];
            std::snprintf(line, sizeof line, "%s ... %.0f s", doing.c_str(), seconds);
            draw(line);
            if (stop_.wait_for(lock, TICK, [this]() { return stopping_; }))
                return;
        }
    });
}

void
Progress::finish()
{
    if (clock_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        stop_.notify_all();
        clock_.join();
    }
    if (shown_) {
        std::fprintf(stderr, "\r%s\r", std::string(LINE_WIDTH, ' ').c_str());
        std::fflush(stderr);
        shown_ = false;
    }
}

}  // namespace xdbtool
