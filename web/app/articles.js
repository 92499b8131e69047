// The article library and the article workbench's work: documents read, articles fetched, terms
// extracted, articles kept.
import { state } from '../core/state.js';
import { removeArticle as dropArticle, addArticle, getArticle } from '../core/articles.js';
import { sourceFor } from '../core/source.js';
import { extractTerms, fetchArticle, fetchUsage } from '../llm/client.js';
import { render } from './render.js';
import { startJob } from './generate.js';

export function removeArticle(id) {
  dropArticle(id);
  render();
}

// Model calls of the workbench, with the configuration and key in hand.
export const readerUsage = () => fetchUsage(state.config);
export const fetchArticleAt = (url) => fetchArticle({ url, config: state.config });
export const extractFrom = ({ article, categoryLabel, max }) =>
  extractTerms({
    article,
    categoryLabel,
    max,
    config: state.config,
    secret: state.secret,
  });

// Generates the terms picked from a stored article; each new entry keeps the sentence of the
// article it first appears in, and the article.
export function generateFromArticle(terms, articleId) {
  const article = getArticle(articleId);
  const sources = new Map();
  for (const term of terms) {
    const source = sourceFor(article, term);
    if (source) sources.set(term, source);
  }
  return startJob(terms, state.ui.composerCategory, { sources });
}

// Keeps a mined article in the library; resolves to the stored record.
export const keepArticle = (article) => addArticle(article);

export { getArticle, listArticles, MAX_ARTICLE_CHARS } from '../core/articles.js';
