// What the damaged-database page exports: the rows the shell could still read, in the format of
// the JSON export, which the import reads back.
import { rowToTerm } from './store.js';
import { exportJSONText, exportFileName } from './transfer.js';

/** The JSON export of salvaged `terms` rows, and the name it is saved under. */
export function salvageExport(rows, now = new Date()) {
  return { name: exportFileName('json', now), text: exportJSONText((rows || []).map(rowToTerm)) };
}
