#pragma once
// The audit trail: one row per recorded action, written by the caller in the
// same unit of work as the change it records, and the vocabulary the audit
// center shows (labels, and which actions are sensitive).
#include <array>
#include <string_view>
#include <utility>

namespace kiv::core {
class UnitOfWork;
}

namespace kiv::services {

// Adds the row (at = now). The caller's commit makes it permanent, or its
// rollback takes it back together with the change.
void audit(core::UnitOfWork& uow, std::string_view actor, std::string_view actor_role, std::string_view action,
           std::string_view detail = {});

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 27> ACTION_LABELS{{
    {"login", "تسجيل دخول"},
    {"change_password", "تغيير كلمة مرور"},
    {"user_create", "إنشاء مستخدم"},
    {"user_update", "تعديل مستخدم"},
    {"user_delete", "حذف مستخدم"},
    {"user_deactivate", "تعطيل مستخدم"},
    {"session_start", "بدء جلسة"},
    {"session_stop", "إنهاء جلسة"},
    {"session_delete", "حذف جلسة"},
    {"attendance_delete", "حذف حضور"},
    {"override_set", "تسجيل استثناء"},
    {"student_create", "إضافة طالب"},
    {"student_delete", "حذف طالب"},
    {"student_deactivate", "تعطيل طالب"},
    {"students_clear", "تفريغ سجل الطلبة"},
    {"students_bulk_stage", "نقل جماعي بين المراحل"},
    {"roster_import", "استيراد قائمة"},
    {"roster_pull", "سحب قائمة من المركز"},
    {"institution_pull", "سحب هوية المؤسسة"},
    {"update_institution", "تعديل هوية المؤسسة"},
    {"alert_policy_update", "تعديل عتبات الإنذار"},
    {"sync_config_update", "تعديل ضبط المزامنة"},
    {"device_unbind", "فكّ ارتباط جهاز"},
    {"outbox_retry", "إعادة أحداث إلى الطابور"},
    {"audit_archive", "أرشفة سجل التدقيق"},
    {"backup_create", "نسخة احتياطية"},
    {"profile_update", "تعديل ملف مستخدم"},
}};

inline constexpr std::array<std::string_view, 14> SENSITIVE{
    "user_create",       "user_update",    "user_delete",         "user_deactivate",
    "session_delete",    "attendance_delete", "override_set",     "student_delete",
    "students_clear",    "students_bulk_stage", "alert_policy_update", "sync_config_update",
    "device_unbind",     "audit_archive",
};

// The Arabic label, or the action's own name when it has none.
std::string_view action_label(std::string_view action);
bool is_sensitive(std::string_view action);

}  // namespace kiv::services
