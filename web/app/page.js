// The page services the views provide (notices, the confirmation dialog, downloads, the composer's
// input, the live stream line, the page's look), handed over once at start-up by the page's start: the controller
// draws nothing of its own and imports no view.
const page = {
  toast: () => {},
  confirm: async () => false,
  download: () => {},
  // Puts `text` (when given) into the composer's input and focuses it; false when there is none.
  fillComposer: () => false,
  // The latest streamed text of the item with `key`, for the card that shows it.
  streamed: () => {},
  // The page's colours and text size: { dark, scale }.
  look: () => {},
};

export function usePage(services) {
  for (const name of Object.keys(page)) if (typeof services?.[name] === 'function') page[name] = services[name];
}

export const toast = (...args) => page.toast(...args);
export const confirmDialog = (options) => page.confirm(options);
export const downloadFile = (...args) => page.download(...args);
export const fillComposer = (text) => page.fillComposer(text);
export const showStreamed = (key, raw) => page.streamed(key, raw);
export const paintLook = (look) => page.look(look);
