// A password shown this once: large, copyable, and with a plain warning that
// it will not be shown again (only its hash is kept).
import { useState } from 'preact/hooks';
import { copy_text } from '../registry/kit';

export function OneTimeSecret(props: { title: string; code: string; name: string; password: string; done: () => void }) {
  const [copied, set_copied] = useState<'' | 'yes' | 'no'>('');
  async function copy() {
    const ok = await copy_text('الرمز: ' + props.code + '\nكلمة المرور: ' + props.password);
    set_copied(ok ? 'yes' : 'no');
  }
  return (
    <section class="rg-secret" role="alertdialog" aria-labelledby="rg-secret-title" data-testid="one-time-secret">
      <h2 id="rg-secret-title">{props.title}</h2>
      <p>{props.name}</p>
      <dl class="rg-secret-pair">
        <div>
          <dt>الرمز</dt>
          <dd>
            <bdi dir="ltr" data-testid="secret-code">{props.code}</bdi>
          </dd>
        </div>
        <div>
          <dt>كلمة المرور</dt>
          <dd>
            <bdi dir="ltr" class="rg-password" data-testid="secret-password">
              {props.password}
            </bdi>
          </dd>
        </div>
      </dl>
      <p class="rg-warning">
        <strong>لن تُعرض كلمة المرور هذه مرّة أخرى.</strong> انسخها أو اكتبها الآن وسلّمها للتدريسيّ؛ إن ضاعت فأعد تعيينها.
      </p>
      <div class="sf-actions">
        <button class="sf-button" onClick={copy} autoFocus>
          نسخ الرمز وكلمة المرور
        </button>
        <button class="sf-button sf-secondary" onClick={props.done}>
          سلّمتها — إخفاء
        </button>
      </div>
      {copied === 'yes' && <p role="status" class="rc-note">نُسخت.</p>}
      {copied === 'no' && (
        <p role="status" class="rc-note rc-warn">
          تعذّر النسخ من هذا المتصفّح — اكتبها يدوياً.
        </p>
      )}
    </section>
  );
}
