// The article library and the article workbench's work: documents read, articles fetched, terms
// extracted, articles kept.
import { state } from '../core/state.js';
import { removeArticle as dropArticle, addArticle } from '../core/articles.js';
import { extractTerms, fetchArticle, fetchUsage } from '../llm/client.js';
import { render } from './render.js';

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

// Keeps a mined article in the library; resolves to the stored record.
export const keepArticle = (article) => addArticle(article);

export { getArticle, listArticles, MAX_ARTICLE_CHARS } from '../core/articles.js';
