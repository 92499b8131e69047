// The entry the page loads for its controller: the operations of web/app/, in one place for the
// views. The views' notices, dialog and downloads are handed to the controller here.
import { usePage } from './app/page.js';
import { toast } from './ui/toast.js';
import { confirmDialog } from './ui/overlay.js';
import { downloadFile } from './ui/download.js';

usePage({ toast, confirm: confirmDialog, download: downloadFile });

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
  snapshotInfo,
  storeBackend,
} from './app/transfer.js';
export * from './app/view.js';
