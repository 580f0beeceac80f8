// The administrator's update panel: the running version, what the signed
// manifest offers, and — on the machine itself — the download with its
// progress and the installation. Every sentence about a failure is the
// server's own.
import { useEffect, useRef, useState } from 'preact/hooks';
import { FormError } from '../form';
import { server_message, useWork } from '../kit/work';
import { CheckResult, megabytes, on_this_machine, Progress, updates } from './api';
import './updates.css';

const POLL_MS = 1000;

export function UpdatesPanel(props: { hostname?: string }) {
  const local = on_this_machine(props.hostname ?? location.hostname);
  const [result, set_result] = useState<CheckResult | null>(null);
  const [progress, set_progress] = useState<Progress | null>(null);
  const checking = useWork(server_message);
  const acting = useWork(server_message);
  const busy = acting.busy;
  // One error line: each start clears the other's failure as well as its own.
  const error = checking.error || acting.error;
  const [installed, set_installed] = useState('');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  function check() {
    acting.clear();
    checking.run(async () => set_result(await updates.check()));
  }

  async function poll() {
    if (timer.current) clearTimeout(timer.current);
    try {
      const p = await updates.progress();
      set_progress(p);
      if (p.state === 'downloading') timer.current = setTimeout(poll, POLL_MS);
    } catch {
      // A dropped answer: the next try shows the state again.
      timer.current = setTimeout(poll, POLL_MS * 3);
    }
  }

  useEffect(() => {
    check();
    poll();
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  function download() {
    checking.clear();
    acting.run(async () => {
      set_progress(await updates.download());
      poll();
    });
  }

  function install() {
    checking.clear();
    acting.run(async () => {
      try {
        set_installed((await updates.install()).message);
      } catch (e) {
        poll();
        throw e;
      }
    });
  }

  const state = progress?.state ?? 'idle';
  return (
    <section class="sf-card up-panel" aria-labelledby="up-title">
      <h1 id="up-title">تحديث البرنامج</h1>
      <p>
        النسخة العاملة: <bdi dir="ltr">{result?.current_version ?? '…'}</bdi>
        {result?.latest_version && (
          <>
            {' · '}آخر نسخة منشورة: <bdi dir="ltr">{result.latest_version}</bdi>
          </>
        )}
      </p>
      {result?.error && <p class="sf-error">{result.error}</p>}
      {result && !result.error && result.latest_version && !result.update_available && (
        <p class="sf-muted" data-testid="up-current">نسختك هي الأحدث.</p>
      )}
      {result?.update_available && (
        <div class="up-offer">
          <p class="sf-notice">
            يتوفّر إصدارٌ أحدث <bdi dir="ltr">{result.latest_version}</bdi>
            {result.release_date && <> بتاريخ <bdi dir="ltr">{result.release_date}</bdi></>}
            {result.size_mb > 0 && <> — حجمه <bdi dir="ltr">{result.size_mb.toFixed(1)}</bdi> م.ب</>}
          </p>
          {result.release_notes.length > 0 && (
            <ul class="up-notes">
              {result.release_notes.map((n, i) => (
                <li key={i}>{n}</li>
              ))}
            </ul>
          )}
          {!local && <p class="sf-muted">التنزيل والتثبيت يجريان من على جهاز البرنامج نفسه.</p>}
        </div>
      )}
      {progress && state !== 'idle' && (
        <div class="up-progress" data-testid="up-progress">
          {state === 'downloading' && (
            <>
              <div
                class="up-bar"
                role="progressbar"
                aria-label="تقدّم التنزيل"
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={progress.percent}
              >
                <span style={{ width: progress.percent + '%' }} />
              </div>
              <p class="sf-muted">
                يجري التنزيل: <bdi dir="ltr">{progress.percent + '%'}</bdi> — <bdi dir="ltr">{megabytes(progress.downloaded_bytes)}</bdi>
                {progress.total_bytes > 0 && (
                  <>
                    {' '}من <bdi dir="ltr">{megabytes(progress.total_bytes)}</bdi>
                  </>
                )}{' '}
                م.ب
              </p>
            </>
          )}
          {state === 'ready' && <p class="sf-notice">التحديث <bdi dir="ltr">{progress.version}</bdi> جاهز للتثبيت.</p>}
          {state === 'failed' && progress.error && <p class="sf-error">{progress.error}</p>}
          {state === 'installing' && <p class="sf-notice">يجري التثبيت.</p>}
        </div>
      )}
      {installed && <p class="sf-notice">{installed}</p>}
      <FormError text={error} />
      <div class="sf-actions">
        <button class="sf-button sf-secondary" onClick={check} disabled={checking.busy}>
          {checking.busy ? 'جارٍ الفحص…' : 'فحص التحديثات'}
        </button>
        {local && result?.update_available && (state === 'idle' || state === 'failed') && (
          <button class="sf-button" onClick={download} disabled={busy}>
            تنزيل التحديث
          </button>
        )}
        {local && state === 'ready' && !installed && (
          <button class="sf-button" onClick={install} disabled={busy}>
            تثبيت التحديث
          </button>
        )}
      </div>
    </section>
  );
}
