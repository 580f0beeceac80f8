// Arabic counts agree with their number: طالب واحد، طالبان، ٣ طلاب، ١١ طالباً،
// ١٠٠ طالب. The category comes from the language's own plural rules; each
// form holds "{n}" where the number goes (the one and two forms need none).
export interface PluralForms {
  zero: string;
  one: string;
  two: string;
  few: string;
  many: string;
  other: string;
}

const rules = new Intl.PluralRules('ar');

export function plural_form(n: number, forms: PluralForms): string {
  return forms[rules.select(n) as keyof PluralForms] ?? forms.other;
}

// The form split around the number, for screens that set the number apart
// (left to right, in its own element): [before, after], or null when the
// form has no number in it.
export function plural_parts(n: number, forms: PluralForms): [string, string] | null {
  const form = plural_form(n, forms);
  const at = form.indexOf('{n}');
  return at < 0 ? null : [form.slice(0, at), form.slice(at + 3)];
}

export function count_text(n: number, forms: PluralForms): string {
  return plural_form(n, forms).replace('{n}', String(n));
}

export const STUDENTS: PluralForms = {
  zero: 'لا طلبة',
  one: 'طالب واحد',
  two: 'طالبان',
  few: '{n} طلاب',
  many: '{n} طالباً',
  other: '{n} طالب',
};

export const MINUTES: PluralForms = {
  zero: '{n} دقيقة',
  one: 'دقيقة واحدة',
  two: 'دقيقتان',
  few: '{n} دقائق',
  many: '{n} دقيقة',
  other: '{n} دقيقة',
};

// The unit alone, after a number the user types in a field: ٣ دقائق, ١٥ دقيقة.
export const MINUTE_UNIT: PluralForms = {
  zero: 'دقيقة',
  one: 'دقيقة',
  two: 'دقيقة',
  few: 'دقائق',
  many: 'دقيقة',
  other: 'دقيقة',
};
