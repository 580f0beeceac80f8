// The dashboard's charts, drawn as plain SVG and HTML: no charting library
// to download for four kinds of picture. Every chart carries its numbers as
// text too (a table or labels), for screen readers and for a printout.
import { Num } from '../kit/controls';

export interface Bar {
  label: string;
  value: number;
  note?: string;
}

// Horizontal bars, longest first as given; each bar's number beside it.
export function Bars({ items, title, unit }: { items: Bar[]; title: string; unit: string }) {
  const max = Math.max(1, ...items.map((i) => i.value));
  if (items.length === 0) return <p class="sf-muted">لا بيانات في هذه المدّة.</p>;
  return (
    <ul class="ch-bars" aria-label={title}>
      {items.map((i) => (
        <li key={i.label}>
          <span class="ch-bar-label">{i.label}</span>
          <span class="ch-bar-track" aria-hidden="true">
            <span class="ch-bar-fill" style={{ width: (100 * i.value) / max + '%' }} />
          </span>
          <span class="ch-bar-value">
            <Num n={i.value} /> {unit}
            {i.note && <span class="sf-muted"> · {i.note}</span>}
          </span>
        </li>
      ))}
    </ul>
  );
}

// Lectures and check-ins per day: columns for the check-ins, a line of dots
// for the lectures, dates along the bottom.
export function Daily({ days }: { days: { date: string; sessions: number; present: number }[] }) {
  if (days.length === 0) return <p class="sf-muted">لا محاضرات في هذه المدّة.</p>;
  const W = 640;
  const H = 200;
  const pad = 28;
  const step = (W - 2 * pad) / days.length;
  const max_present = Math.max(1, ...days.map((d) => d.present));
  const max_sessions = Math.max(1, ...days.map((d) => d.sessions));
  const y = (v: number, max: number) => H - pad - ((H - 2 * pad) * v) / max;
  const label_every = Math.max(1, Math.ceil(days.length / 8));
  return (
    <figure class="ch-daily">
      <svg viewBox={`0 0 ${W} ${H}`} role="img" aria-label="الحضور والمحاضرات يوماً بيوم" preserveAspectRatio="none" dir="ltr">
        <line x1={pad} y1={H - pad} x2={W - pad} y2={H - pad} class="ch-axis" />
        {days.map((d, i) => {
          const x = pad + i * step;
          const top = y(d.present, max_present);
          return (
            <g key={d.date}>
              <rect x={x + step * 0.15} y={top} width={step * 0.7} height={H - pad - top} class="ch-col">
                <title>
                  {d.date}: {d.present} حضور، {d.sessions} محاضرة
                </title>
              </rect>
              <circle cx={x + step / 2} cy={y(d.sessions, max_sessions)} r={3} class="ch-dot" />
              {i % label_every === 0 && (
                <text x={x + step / 2} y={H - 8} class="ch-tick" text-anchor="middle">
                  {d.date.slice(5)}
                </text>
              )}
            </g>
          );
        })}
      </svg>
      <figcaption class="ch-legend">
        <span class="ch-key ch-key-col" /> تسجيلات الحضور (أعلاها <Num n={max_present} />)
        <span class="ch-key ch-key-dot" /> عدد المحاضرات (أعلاه <Num n={max_sessions} />)
      </figcaption>
    </figure>
  );
}

// Weekday × hour, Monday first; the colour is scaled by the largest count.
export function HeatGrid(props: {
  weekdays: string[];
  hours: number[];
  cells: { weekday: number; hour: number; value: number }[];
  max_value: number;
}) {
  const at = new Map<string, number>();
  for (const c of props.cells) at.set(c.weekday + ':' + c.hour, c.value);
  const max = Math.max(1, props.max_value);
  return (
    <div class="ce-table-wrap" tabIndex={0} role="region" aria-label="جدول يمكن تمريره">
      <table class="ch-heat" data-testid="heatmap">
        <caption class="rc-hidden">عدد المحاضرات حسب اليوم والساعة</caption>
        <thead>
          <tr>
            <th scope="col">اليوم</th>
            {props.hours.map((h) => (
              <th key={h} scope="col">
                <Num n={(h < 10 ? '0' : '') + h + ':00'} />
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {props.weekdays.map((name, wd) => (
            <tr key={name}>
              <th scope="row">{name}</th>
              {props.hours.map((h) => {
                const v = at.get(wd + ':' + h) || 0;
                const level = v === 0 ? 0 : Math.max(0.12, v / max);
                return (
                  <td
                    key={h}
                    class={v === 0 ? 'ch-heat-empty' : level > 0.55 ? 'ch-heat-dark' : undefined}
                    style={v === 0 ? undefined : { background: `rgba(2, 132, 199, ${level.toFixed(2)})` }}
                    title={`${name} ${h}:00 — ${v}`}
                  >
                    {v > 0 ? <Num n={v} /> : ''}
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
