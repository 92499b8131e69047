// Key custody: a persisted key lives in the system keyring through the shell, never in a file or
// page storage; a plain browser keeps it for the tab only. Key commands go out strictly one after
// another so the last saveSecret decides what is stored.

import { KEYS, SQL } from './sql.js';

// `local` / `session`: the page storages; `invoke` / `exec`: shell commands; `bridged()`: whether
// the shell's command bridge is there now.
export function createKeyCustody({ local, session, invoke, exec, bridged }) {
  let persistedKey = '';
  let ran = false;
  let keyQueue = Promise.resolve();

  function keyTask(task) {
    const run = keyQueue.then(task, task);
    keyQueue = run.catch(() => {});
    return run;
  }

  // A key an older plain-browser run left in local storage moves to this tab's session storage.
  function keepPlainKeyOffDisk() {
    try {
      const plain = local().getItem(KEYS.secret);
      if (plain == null) return;
      if (plain && session().getItem(KEYS.secret) == null) session().setItem(KEYS.secret, plain);
      local().removeItem(KEYS.secret);
    } catch {
      /* unreachable storage holds no key */
    }
  }

  // At start-up: the keyring answers the persisted key; a plain copy (a kv row, local storage) moves
  // into the keyring and is removed.
  async function atStart(plainRow) {
    ran = true;
    let plainLocal = null;
    try {
      plainLocal = local().getItem(KEYS.secret);
    } catch {
      plainLocal = null;
    }
    const plain = plainRow || plainLocal || '';
    await keyTask(async () => {
      try {
        const found = await invoke('secret_get', {});
        if (found) persistedKey = String(found);
        else if (plain) {
          await invoke('secret_set', { value: plain });
          persistedKey = plain;
        } else return;
        if (plainRow != null) await exec(SQL.removeKv, [KEYS.secret]).catch(() => {});
        if (plainLocal != null) {
          try {
            local().removeItem(KEYS.secret);
          } catch {
            /* the copy stays; it is retried at the next start */
          }
        }
      } catch (e) {
        if (!persistedKey && plain) persistedKey = plain;
        console.warn('[store] 系统钥匙环不可用，Key 只在本次运行中保留：', e);
      }
    });
  }

  function saveSecret(keyText, mode) {
    const key = keyText == null ? '' : String(keyText);
    for (const s of [local(), session()]) {
      try {
        s.removeItem(KEYS.secret);
      } catch {
        /* nothing stored there */
      }
    }
    persistedKey = '';
    const viaShell = bridged();
    const send = (value, then) =>
      keyTask(() => invoke('secret_set', { value })).then(
        () => {
          then?.();
          return true;
        },
        (e) => {
          console.warn('[store] Key 写入系统钥匙环失败：', e);
          return false;
        },
      );
    if (!key || mode !== 'persist') {
      const done = viaShell ? send(null) : Promise.resolve(true);
      if (mode === 'session' && key) {
        try {
          session().setItem(KEYS.secret, key);
        } catch (e) {
          console.warn('[store] Key 无法存入会话存储：', e);
        }
      }
      return done;
    }
    persistedKey = key;
    if (viaShell) return send(key);
    // A plain browser has no protected store: the key lasts for this tab only, never on disk.
    try {
      session().setItem(KEYS.secret, key);
      return Promise.resolve(true);
    } catch (e) {
      console.error('store.set failed', KEYS.secret, e);
      return Promise.resolve(false);
    }
  }

  function loadSecret(mode) {
    try {
      if (mode === 'persist') return (bridged() ? persistedKey : session().getItem(KEYS.secret)) || '';
      if (mode === 'session') return session().getItem(KEYS.secret) || '';
    } catch {
      /* unreadable storage holds no key */
    }
    return '';
  }

  return {
    keepPlainKeyOffDisk,
    atStart,
    ran: () => ran,
    saveSecret,
    loadSecret,
    // Settles once every key command sent so far has answered.
    settled: () => keyQueue,
  };
}
