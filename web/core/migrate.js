// Records as stored by earlier versions made sound for this one: entries (loaded rows keep their
// sections unparsed until read) and the settings.
import { amendAllOnRead, isLoadedTerm } from './store.js';
import { normalizeTerm } from './text.js';
import { uuid } from './util.js';
import { DEFAULT_CATEGORY_ID } from './categories.js';
import { migrateTerm, isRecord } from './record.js';
import { RELAY_URL, EDGE_DOMAIN } from './deploy.js';

export { migrateTerm };

const nowIso = () => new Date().toISOString();

// A stored entry as this version holds it, or null when it has no text.
export const migrateEntry = (t) => (isLoadedTerm(t) ? adoptLoaded(t) : migrateTerm(t));

// The settings as loaded, mended in place: the retired per-run key mode and the retired edge relay.
export function migrateConfig(config) {
  if (config.keyMode === 'session') config.keyMode = 'persist';
  if (typeof config.relayUrl === 'string' && config.relayUrl.toLowerCase().includes(EDGE_DOMAIN.toLowerCase())) {
    config.relayUrl = RELAY_URL;
  }
  return config;
}

// An entry the storage adapter built from a database row is kept as it is, so its sections stay
// unparsed until something reads them: the repairs migrateTerm makes to those members wait for
// the first read; the plain members are repaired at once. A row has no legacy members.
function adoptLoaded(t) {
  const term = normalizeTerm(t.term);
  if (!term) return null;
  const set = (member, value) => {
    if (t[member] !== value) t[member] = value;
  };
  set('term', term);
  set('id', t.id || uuid());
  set('categoryId', t.categoryId || DEFAULT_CATEGORY_ID);
  set('lang', t.lang || 'zh');
  // a row always has its times; the clock is read only for one that has none
  if (!t.createdAt || !t.updatedAt) {
    const now = nowIso();
    set('createdAt', t.createdAt || now);
    set('updatedAt', t.updatedAt || now);
  }
  set('lastViewedAt', t.lastViewedAt || null);
  set('viewCount', t.viewCount ?? 0);
  set('generationMs', t.generationMs ?? null);
  set('pinned', !!t.pinned);
  set('error', t.error || null);
  amendAllOnRead(t, LOADED_REPAIRS);
  return t;
}

// The repairs of a loaded entry's members, made on first read; one set shared by every entry.
const LOADED_REPAIRS = {
  fields: (v) => (isRecord(v) ? v : {}),
  versions: (v, e) => withMainVersion(isRecord(v) ? v : {}, e.lang, e.fields),
  versionMeta: (v) => (isRecord(v) ? v : {}),
  tags: (v) => (Array.isArray(v) ? v : []),
  usage: (v) => v || null,
};

// The main version is the sections themselves when it is missing or empty.
function withMainVersion(versions, lang, fields) {
  const main = versions[lang];
  if (isRecord(main) && Object.keys(main).length > 0) return versions;
  if (!isRecord(fields) || Object.keys(fields).length === 0) return versions;
  return { ...versions, [lang]: { ...fields } };
}
