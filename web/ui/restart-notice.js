// After the page's process died, the shell loads the page again with the reason in its address
// ("?restarted=crashed"). The user is told once, and the reason leaves the address so that a
// later reload says nothing.
import { t } from '../core/i18n.js';
import { toast } from './toast.js';

const NOTICE = { crashed: 'viewRestartedCrash', memory: 'viewRestartedMemory' };
const NOTICE_MS = 8000;

// The text shown, or null when the page was not restarted.
export function announceRestart() {
  const params = new URLSearchParams(location.search);
  const why = params.get('restarted');
  if (why === null) return null;
  params.delete('restarted');
  const rest = params.toString();
  history.replaceState(history.state, '', location.pathname + (rest ? '?' + rest : '') + location.hash);
  const text = t(Object.hasOwn(NOTICE, why) ? NOTICE[why] : 'viewRestartedOther');
  toast(text, NOTICE_MS);
  return text;
}
