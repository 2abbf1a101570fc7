/*
 * Formats one request as a single stderr line: a UTC time stamp, method, path, status and byte
 * count, with a fault= suffix only when a fault name was given.
 */
#include "request_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace uwb_sim {

void log_request(std::string_view method, std::string_view path, int status, std::size_t body_bytes,
                 std::string_view fault) {
    using namespace std::chrono;
    // Seconds and milliseconds both come from this one reading, so the two parts of the stamp
    // cannot belong to different seconds.
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    // One fprintf per line: stdio locks the stream, so lines of parallel requests do not interleave.
    std::fprintf(stderr, "%s.%03dZ %.*s %.*s %d %zu%s%.*s\n", stamp, static_cast<int>(millis),
                 static_cast<int>(method.size()), method.data(), static_cast<int>(path.size()), path.data(),
                 status, body_bytes, fault.empty() ? "" : " fault=", static_cast<int>(fault.size()),
                 fault.data());
}

}  // namespace uwb_sim
