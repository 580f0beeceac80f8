// The logo rule the server applies, checked before the upload so that a
// wrong file is refused at once, in the server's own words.

export const MAX_LOGO_CHARS = 400000;
export const MSG_LOGO_FORMAT = 'صيغة الشعار غير مدعومة — ارفع صورة PNG أو JPG';
export const MSG_LOGO_SIZE = 'حجم الشعار كبير — استعمل صورة أصغر من 300 كيلوبايت';

const DATA_URI = /^data:image\/(png|jpeg|jpg|gif|webp);base64,[A-Za-z0-9+/=]+$/;

// The sentence that refuses a logo, or '' when it is acceptable. The format
// is tested first, as on the server.
export function logo_problem(data_uri: string): string {
  if (!DATA_URI.test(data_uri)) return MSG_LOGO_FORMAT;
  if (data_uri.length > MAX_LOGO_CHARS) return MSG_LOGO_SIZE;
  return '';
}

export function read_as_data_uri(file: Blob): Promise<string> {
  return new Promise((ok, fail) => {
    const r = new FileReader();
    r.onload = () => ok(typeof r.result === 'string' ? r.result : '');
    r.onerror = () => fail(r.error);
    r.readAsDataURL(file);
  });
}
