#pragma once
// Sets TZ for the lifetime of the object and puts the previous value back.
// CTest runs every test in a process of its own, so a zone never leaks into
// another test; the restore keeps a filtered run of several tests honest too.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace orv::test {

class FixedTimeZone {
public:
    explicit FixedTimeZone(const char *zone) {
        if (const char *old = std::getenv("TZ")) {
            previous_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~FixedTimeZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    FixedTimeZone(const FixedTimeZone &) = delete;
    FixedTimeZone &operator=(const FixedTimeZone &) = delete;

private:
    std::optional<std::string> previous_;
};

// A zone with daylight saving: one hour east in winter, two in summer.
inline constexpr const char *kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

} // namespace orv::test
