#pragma once
// One mount function per router; app.cpp mounts them in the order of the
// router table, the health endpoint first and the interface routes last.
#include <filesystem>

namespace kiv::http {
class Router;
}

namespace kiv::api {

class App;

void mount_health(http::Router& r, App& app);
// /api/auth: first setup, sign-in, the account's own view and credential changes.
void mount_auth(http::Router& r, App& app);
// /api/institution: the college's identity and master lists, the pull, the run mode.
void mount_institution(http::Router& r, App& app);
// /api/students: the roster, its stages, the move between stages, the import and its template.
void mount_students(http::Router& r, App& app);
// /api/sessions/network…: the pre-lecture network check, the pinned address, the firewall.
void mount_network(http::Router& r, App& app);
// /api/sessions: the instructor's lecture: start, live view, roster, exceptions, merges, window, delete.
void mount_sessions(http::Router& r, App& app);
// /api/public: the phone's session lookup, ticket renewal, check-in, own record and presence ping.
void mount_public(http::Router& r, App& app);
// /api/sections: the sections of each stage and their members (written on the central server only).
void mount_sections(http::Router& r, App& app);
// /api/sync: the connection to the central server, status, push, test, sources, queue, pulls.
void mount_sync_settings(http::Router& r, App& app);
// /api/docs and /api/openapi.json, only when api_docs is set.
void mount_docs(http::Router& r, App& app);
// /api/timetable: the weekly timetable, the day's coverage, the current lecture, the import.
void mount_timetable(http::Router& r, App& app);
// /api/assignments: teaching assignments, the session-start choices, relinking.
void mount_assignments(http::Router& r, App& app);
// /api/users: the administrator's accounts screen and every user's own profile.
void mount_users(http::Router& r, App& app);
// /api/instructors: the register of instructors, issued on the central server.
void mount_instructors(http::Router& r, App& app);
// /api/alerts: the absence alert policy and the students who reached a level (central only).
void mount_alerts(http::Router& r, App& app);
// /api/alerts/consecutive: the current runs of missed lectures.
void mount_alerts_consecutive(http::Router& r, App& app);
// /api/reports: absence reports, official sheets, CSV and spreadsheet exports, the orders.
void mount_reports(http::Router& r, App& app);
// /api/analytics (central only): the dashboard's figures, charts, heatmap, comparisons and health checks.
void mount_analytics(http::Router& r, App& app);
// /api/history: past lectures with their counts, one lecture, the activity timeline, the audit trail.
void mount_history(http::Router& r, App& app);
// /api/security (central only): bound devices, flagged lectures, shared devices, the audit center, backups.
void mount_security_center(http::Router& r, App& app);
// /api/sync/ingest: a room's signed batch of outbox events (central server).
void mount_sync(http::Router& r, App& app);
// /api/security/room-devices: the room installations waiting for approval, approved or blocked.
void mount_room_devices(http::Router& r, App& app);
// /api/sync/transfer: the signed transfer file, its import and its receipt.
void mount_transfer(http::Router& r, App& app);
// /api/sync/relay: the relay box address and token of this side, and one cycle now.
void mount_relay_settings(http::Router& r, App& app);
// /api/sync/institution and /api/sync/registry/…: the central server's signed machine reads and
// the sign-in check, accounts state and credential change asked by rooms.
void mount_registry(http::Router& r, App& app);
// /api/updates: the update check, the download of a newer version and its installation.
void mount_updates(http::Router& r, App& app);
// /api/files: saving a file the interface produced into this machine's downloads folder.
void mount_files(http::Router& r, App& app);
// /assets, /icons, /fonts and the catch-all; only when static/index.html exists.
void mount_pages(http::Router& r, App& app);
// /j and /s/{token}/{nonce}, the phone's two pages; mounted by mount_pages.
void mount_student_pages(http::Router& r, App& app, const std::filesystem::path& root);

}  // namespace kiv::api
