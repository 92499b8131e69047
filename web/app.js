// The entry the views import for the controller: the operations of web/app/, in one place. The
// page's start (main.js) hands the views' own services to the controller (usePage).
export { state } from './core/state.js';
export { Store } from './core/store.js';
export * from './app/render.js';
export * from './app/theme.js';
export * from './app/edit.js';
export * from './app/warm.js';
export * from './app/boot.js';
export * from './app/generate.js';
export * from './app/settings.js';
export * from './app/articles.js';
export {
  exportJSON,
  exportMarkdown,
  importJSONFile,
  clearAll,
  restoreSnapshot,
  exportFailedList,
  refillFailed,
  usageBytes,
  usageBytesByTurns,
  snapshotInfo,
  glossaryTotals,
  storeBackend,
} from './app/transfer.js';
export * from './app/view.js';
export * from './app/anki.js';
export * from './app/review.js';
export { usePage } from './app/page.js';
