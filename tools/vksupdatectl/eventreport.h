// How vksupdatectl events names, counts and prints the service's named events: the parts
// that need no events folder and no service.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vks::ctl {

// What the service means by an event, in words; empty for a name that is not one of them.
std::string eventMeaning(std::string_view name);

// The event a user named: its full name ("VKUS_event_Heartbeat") or the part after
// "VKUS_event_" ("Heartbeat"), either in any case. Nothing for other names.
std::optional<std::string> resolveEventName(std::string_view given);

// Settings seen between two looks at an event that this program does not take: `before` and
// `now` are the settings waiting in it (others take them too), `sawSet` tells that the event
// was set since the last look (a wake-up), which makes it at least one.
std::uint32_t newSettings(std::uint32_t before, std::uint32_t now, bool sawSet);

// Settings to drop from an event that holds `now` of its `capacity`: an event that nobody
// takes would fill up, and then further settings could no longer be seen. Dropping all but
// one leaves it set, so whoever takes it later still gets it.
std::uint32_t surplusSettings(std::uint32_t now, std::uint32_t capacity);

// Local time with milliseconds and the offset from UTC: "2027-01-04T07:12:03.045+0100".
std::string eventTime(std::chrono::system_clock::time_point when);

// One line of text: time, event name (padded), meaning; "(3 settings)" when several were seen.
std::string eventLine(const std::string& time, const std::string& name, std::uint32_t settings);
// {"time":..., "event":..., "meaning":..., "settings":N}.
nlohmann::ordered_json eventJson(const std::string& time, const std::string& name,
                                 std::uint32_t settings);

}  // namespace vks::ctl
