// Teaching assignments grouped as the registrar reads them: one block per
// instructor (names by code point, as the server sorts), each block's rows
// by stage then subject.

export interface Assignment {
  id: number;
  stage_name: string;
  subject_name: string;
  instructor_name: string;
  linked: boolean;
}

export interface ByInstructor {
  instructor_name: string;
  linked: boolean; // every row of the name is linked to an account
  rows: Assignment[];
}

const cp = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function by_instructor(rows: readonly Assignment[]): ByInstructor[] {
  const groups = new Map<string, Assignment[]>();
  for (const r of rows) {
    const list = groups.get(r.instructor_name);
    if (list) list.push(r);
    else groups.set(r.instructor_name, [r]);
  }
  return Array.from(groups.keys())
    .sort(cp)
    .map((name) => {
      const list = (groups.get(name) as Assignment[])
        .slice()
        .sort((a, b) => cp(a.stage_name, b.stage_name) || cp(a.subject_name, b.subject_name));
      return { instructor_name: name, linked: list.every((r) => r.linked), rows: list };
    });
}
