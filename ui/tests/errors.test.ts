import { describe, expect, it } from 'vitest';
import { failure_of, MSG_OFFLINE, no_answer_message, unplaced } from '../src/lib/errors';

describe('failure_of', () => {
  it('shows a detail sentence exactly as the server sent it', () => {
    const detail = 'محاولات كثيرة من هذا الجهاز — أعد المحاولة بعد 4 ثانية';
    expect(failure_of(429, { detail })).toEqual({ status: 429, message: detail, fields: {} });
  });

  it('places a 422 list field by field', () => {
    const f = failure_of(422, {
      detail: [
        { loc: ['body', 'username'], msg: 'قصير جداً', type: 'string_too_short' },
        { loc: ['body', 'password'], msg: 'مطلوب', type: 'missing' },
      ],
    });
    expect(f.message).toBe('');
    expect(f.fields).toEqual({ username: 'قصير جداً', password: 'مطلوب' });
  });

  it('joins two failures of one field and keeps a location without a field', () => {
    const f = failure_of(422, {
      detail: [
        { loc: ['body', 'username'], msg: 'أ', type: 'x' },
        { loc: ['body', 'username'], msg: 'ب', type: 'y' },
        { loc: ['body'], msg: 'الجسم ليس JSON', type: 'json' },
        { loc: ['query', 'nonce'], msg: 'ج', type: 'z' },
      ],
    });
    expect(f.fields).toEqual({ username: 'أ ب', nonce: 'ج' });
    expect(f.message).toBe('الجسم ليس JSON');
  });

  const silent: { name: string; status: number; body: unknown; message: string }[] = [
    { name: 'no answer at all', status: 0, body: null, message: MSG_OFFLINE },
    { name: 'a body that is not JSON', status: 502, body: null, message: no_answer_message(502) },
    { name: 'an empty detail', status: 400, body: { detail: '' }, message: no_answer_message(400) },
    { name: 'a detail list with nothing readable', status: 422, body: { detail: [{ loc: ['body', 'x'] }] }, message: no_answer_message(422) },
    { name: 'a detail of another type', status: 500, body: { detail: 42 }, message: no_answer_message(500) },
  ];
  for (const c of silent) {
    it('speaks for the server on ' + c.name, () => {
      const f = failure_of(c.status, c.body);
      expect(f.message).toBe(c.message);
      expect(f.fields).toEqual({});
    });
  }
  it('names the status in its own sentence', () => {
    expect(no_answer_message(502)).toContain('502');
  });
});

describe('unplaced', () => {
  it('lists only the fields the screen has no input for, after the general sentence', () => {
    const f = failure_of(422, {
      detail: [
        { loc: ['body'], msg: 'عام', type: 'a' },
        { loc: ['body', 'username'], msg: 'قصير', type: 'b' },
        { loc: ['body', 'ticket'], msg: 'تذكرة ناقصة', type: 'c' },
      ],
    });
    expect(unplaced(f, ['username'])).toBe('عام\nticket: تذكرة ناقصة');
    expect(unplaced(f, ['username', 'ticket'])).toBe('عام');
  });
  it('is empty when every field is shown', () => {
    expect(unplaced(failure_of(422, { detail: [{ loc: ['body', 'a'], msg: 'م', type: 't' }] }), ['a'])).toBe('');
  });
});
