// Sentences the server shows students, byte for byte as the server sends them;
// the test compares what the phone shows against these.
export const MSG_CHECKIN_REFUSED = 'تعذّر تسجيل حضورك من هذا الجهاز — راجع التدريسي.';
export const MSG_NONCE_EXPIRED = 'انتهت صلاحية الرمز. امسح الرمز المعروض على الشاشة الآن.';
