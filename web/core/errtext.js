// The one sentence a user reads for an error kind; a server's own message is never shown.
import { t } from './i18n.js';

export const ERR_KEY = Object.freeze({
  no_key: 'errNoKey',
  auth: 'errAuth',
  quota: 'errQuota',
  rate_limit: 'errRate',
  server: 'errServer',
  network: 'errNetwork',
  timeout: 'errTimeout',
  unreachable: 'errUnreachable',
  no_template: 'errNoTemplate',
  parse: 'errParse',
});

export function errText(e) {
  const kind = typeof e === 'string' ? e : e?.kind || e?.code;
  // a model server on this computer that does not answer is not started, not a network fault
  if (kind === 'network' && e?.local === true) return t('errLocalDown');
  const key = typeof kind === 'string' && Object.hasOwn(ERR_KEY, kind) ? ERR_KEY[kind] : 'genFailed';
  return t(key);
}

// Why the storage did not keep something, in the user's words; the engine's own text only when
// it names nothing known.
const SAVE_REASONS = [
  [/disk is full|refused the write/i, 'whyFull'],
  [/readonly|read-only/i, 'whyReadOnly'],
  [/UNIQUE constraint/i, 'whyDuplicate'],
  [/nested too deep|is not text|cannot be stored/i, 'whyUnsound'],
];

export function saveErrText(error) {
  const text = error == null ? '' : String(error);
  for (const [pattern, key] of SAVE_REASONS) if (pattern.test(text)) return t(key);
  return t('whyOther', { msg: Array.from(text).slice(0, 120).join('') });
}
