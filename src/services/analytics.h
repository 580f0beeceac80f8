#pragma once
// The central dashboard: headline figures, charts, the weekday × hour map of
// lectures, the comparison of instructors, roster statistics, the health
// checks and the "today" panel. Every figure is computed on each request from
// the live tables, and every absence figure comes from the absence engine, so
// the dashboard never disagrees with a printed sheet after a late exception
// or a deleted check-in.
//
// The dashboard's lectures are those dated in the window, open ones
// included; an instructor sees only their own. A head of department sees
// every lecture here: their department narrows only the engine's roster.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.h"

namespace kiv::core {
class UnitOfWork;
}
namespace kiv::models {
struct User;
}

namespace kiv::services::analytics {

// Monday first (weekday 0).
inline constexpr std::array<std::string_view, 7> WEEKDAY_NAMES{"الاثنين", "الثلاثاء", "الأربعاء", "الخميس",
                                                               "الجمعة",  "السبت",   "الأحد"};
inline constexpr int DEFAULT_WINDOW_DAYS = 30;

// Lecture dates from date_from to date_to, both included (YYYY-MM-DD).
struct Window {
  std::string date_from, date_to;
};

// The weekday (Monday 0) and hour of an instant in the server's time zone.
struct LocalSlot {
  int weekday = 0;
  int hour = 0;
};
LocalSlot local_slot(core::Instant t);
// The instant of 00:00 local time on a YYYY-MM-DD date.
core::Instant local_midnight(std::string_view date);

nlohmann::ordered_json summary(core::UnitOfWork& uow, const models::User& user, const Window& window);
nlohmann::ordered_json charts(core::UnitOfWork& uow, const models::User& user, const Window& window);
nlohmann::ordered_json heatmap(core::UnitOfWork& uow, const models::User& user, const Window& window);
// Every lecture of the window, whoever asks (the route is for admin and registrar).
nlohmann::ordered_json instructors(core::UnitOfWork& uow, const Window& window);
nlohmann::ordered_json students_stats(core::UnitOfWork& uow, const models::User& user, const Window& window);
nlohmann::ordered_json system_health(core::UnitOfWork& uow, const std::filesystem::path& db_file);
nlohmann::ordered_json today(core::UnitOfWork& uow, const models::User& user);

}  // namespace kiv::services::analytics
