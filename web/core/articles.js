// The article library: articles mined for terms, newest first, kept as one list under one storage key.
import { Store, KEYS } from './store.js';
import { uuid } from './util.js';

// The most article text kept and handed to the model.
export const MAX_ARTICLE_CHARS = 20000;
export const MAX_ARTICLES = 60;
const UNTITLED = '未命名文章';
const TITLE_MAX = 80;

export function listArticles() {
  const list = Store.get(KEYS.articles, []);
  return Array.isArray(list) ? list : [];
}

function writeArticles(list) {
  for (const a of list) {
    if (typeof a.text === 'string' && a.text.length > MAX_ARTICLE_CHARS) a.text = a.text.slice(0, MAX_ARTICLE_CHARS);
  }
  Store.set(KEYS.articles, list);
}

function titleFor(title, text) {
  const given = String(title ?? '')
    .trim()
    .slice(0, TITLE_MAX);
  if (given) return given;
  const line = String(text ?? '')
    .split('\n')
    .map((l) => l.trim())
    .find((l) => l !== '');
  return line ? line.slice(0, TITLE_MAX) : UNTITLED;
}

const given = (n) => n !== undefined && n !== null;

export function addArticle({ title = '', url = '', text = '', termCount } = {}) {
  const list = listArticles();
  const full = String(text ?? '');
  const kept = full.slice(0, MAX_ARTICLE_CHARS);
  const now = new Date().toISOString();
  const same = list.find((a) => (url && a.url === url) || a.text === kept);
  if (same) {
    same.lastUsedAt = now;
    if (given(termCount)) same.termCount = termCount;
    writeArticles(list);
    return same;
  }
  const article = {
    id: uuid(),
    title: titleFor(title, full),
    url: url || '',
    text: kept,
    chars: full.length,
    termCount: given(termCount) ? termCount : 0,
    createdAt: now,
    lastUsedAt: now,
  };
  const next = [article, ...list].slice(0, MAX_ARTICLES);
  writeArticles(next);
  return article;
}

export function getArticle(id) {
  return listArticles().find((a) => a.id === id) || null;
}

export function touchArticle(id, termCount) {
  const list = listArticles();
  const article = list.find((a) => a.id === id);
  if (!article) return null;
  article.lastUsedAt = new Date().toISOString();
  if (given(termCount)) article.termCount = termCount;
  writeArticles(list);
  return article;
}

export function removeArticle(id) {
  writeArticles(listArticles().filter((a) => a.id !== id));
}
