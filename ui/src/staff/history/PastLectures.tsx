// The lectures after the lecture: the account's past lectures (the server
// narrows the list to what the account may see), each opening to its roster
// with who was present and its exceptions, the review of how the phones
// checked in, the session's CSV, and — for the laptop's administrator — the
// deletion of a lecture started by mistake.
import { useEffect, useState } from 'preact/hooks';
import { FormError } from '../form';
import { lecture, Review as ReviewOut } from '../lecture/api';
import { ReviewFindings } from '../lecture/Review';
import { Roster } from '../lecture/Roster';
import { download } from '../records/transfer';
import type { UserOut } from '../session';
import { server_message, useWork } from '../kit/work';
import { history, SessionRow } from './api';
import './history.css';

export function PastLectures({ user }: { user: UserOut }) {
  const [rows, set_rows] = useState<SessionRow[] | null>(null);
  const [error, set_error] = useState('');
  const [open, set_open] = useState<SessionRow | null>(null);
  const [notice, set_notice] = useState('');

  async function load() {
    set_error('');
    try {
      set_rows(await history.sessions());
    } catch (e) {
      set_error(server_message(e));
    }
  }

  useEffect(() => {
    load();
  }, []);

  if (open)
    return (
      <LectureDetail
        row={open}
        can_delete={user.role === 'admin' || user.role === 'registrar'}
        back={() => set_open(null)}
        deleted={async (message) => {
          set_open(null);
          set_notice(message);
          await load();
        }}
      />
    );

  return (
    <div class="sf-card">
      <h1>المحاضرات السابقة</h1>
      {notice && (
        <p class="sf-notice" role="status">
          {notice}
        </p>
      )}
      <FormError text={error} />
      {error && (
        <button class="sf-button sf-secondary" onClick={load}>
          أعد المحاولة
        </button>
      )}
      {rows === null && !error && <p class="sf-muted">جارٍ التحميل…</p>}
      {rows !== null && rows.length === 0 && <p class="sf-muted">لا محاضرات سابقة بعد.</p>}
      {rows !== null && rows.length > 0 && (
        <div class="rc-table-wrap" tabIndex={0} role="region" aria-label="جدول يمكن تمريره">
          <table class="rc-table hs-table" data-testid="past-lectures">
            <thead>
              <tr>
                <th scope="col">التاريخ</th>
                <th scope="col">المادة</th>
                <th scope="col">المرحلة</th>
                <th scope="col">الحضور</th>
                <th scope="col">الاستثناءات</th>
                <th scope="col">الحالة</th>
                <th scope="col">
                  <span class="rc-hidden">فتح</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r) => (
                <tr key={r.uid}>
                  <td>
                    <bdi dir="ltr">{r.session_date}</bdi>
                  </td>
                  <td>{r.subject_name}</td>
                  <td>{r.stage_name}</td>
                  <td>
                    <bdi dir="ltr">{r.present_count}</bdi>
                  </td>
                  <td>
                    <bdi dir="ltr">{r.override_count}</bdi>
                  </td>
                  <td>{r.is_active ? <span class="hs-live">جارية</span> : 'منتهية'}</td>
                  <td>
                    <button
                      class="sf-link"
                      aria-label={'فتح محاضرة ' + r.subject_name + ' ' + r.session_date}
                      onClick={() => (set_notice(''), set_open(r))}
                    >
                      فتح
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}

export function LectureDetail(props: {
  row: SessionRow;
  can_delete: boolean;
  back: () => void;
  deleted: (message: string) => Promise<void>;
}) {
  const r = props.row;
  const [review, set_review] = useState<ReviewOut | null>(null);
  const [review_error, set_review_error] = useState('');
  const csv = useWork(server_message);
  const [confirming, set_confirming] = useState(false);
  const deleting = useWork(server_message);

  useEffect(() => {
    lecture.review(r.uid).then(set_review, (e) => set_review_error(server_message(e)));
  }, [r.uid]);

  const save_csv = () => csv.run(() => download(history.session_csv_path(r.uid), 'kiv-session-' + r.uid + '.csv'));
  const remove = () =>
    deleting.run(async () => {
      await history.remove(r.uid);
      await props.deleted('حُذفت محاضرة «' + r.subject_name + '» ليوم ' + r.session_date + '.');
    });

  return (
    <div class="hs-detail">
      <div class="sf-card">
        <button class="sf-link hs-back" onClick={props.back}>
          → كل المحاضرات
        </button>
        <h1>{r.subject_name}</h1>
        <p class="lc-sub">
          {r.stage_name} · <bdi dir="ltr">{r.session_date}</bdi>
          {r.is_active && <> · جارية الآن</>}
        </p>
        <div class="sf-actions">
          <button class="sf-button sf-secondary" data-testid="session-csv" onClick={save_csv} disabled={csv.busy}>
            {csv.busy ? 'جارٍ التنزيل…' : 'تنزيل الكشف (CSV)'}
          </button>
          {props.can_delete && !r.is_active && (
            <button
              class="sf-button sf-secondary rc-danger"
              data-testid="delete-lecture"
              onClick={() => (deleting.clear(), set_confirming(true))}
              disabled={confirming}
            >
              حذف المحاضرة
            </button>
          )}
        </div>
        <FormError text={csv.error} />
        {confirming && (
          <div class="rc-confirm" role="alertdialog" aria-label="تأكيد حذف المحاضرة">
            <span>
              حذف محاضرة «{r.subject_name}» ليوم <bdi dir="ltr">{r.session_date}</bdi> بكل ما سُجّل فيها (
              <bdi dir="ltr">{r.present_count}</bdi> حضور)؟ لا يمكن التراجع عن الحذف.
            </span>
            <button class="sf-button rc-danger-button" data-testid="confirm-delete" onClick={remove} disabled={deleting.busy}>
              نعم، احذفها
            </button>
            <button class="sf-button sf-secondary" onClick={() => set_confirming(false)} disabled={deleting.busy}>
              تراجع
            </button>
          </div>
        )}
        <FormError text={deleting.error} />
      </div>
      {/* An ended lecture changes only by the instructor's own corrections: no polling. */}
      <Roster uid={r.uid} period_ms={r.is_active ? 5000 : 0} changed={() => undefined} />
      <FormError text={review_error} />
      {review && <ReviewFindings review={review} />}
    </div>
  );
}
