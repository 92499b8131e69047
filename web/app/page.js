// The page services the views provide (notices, the confirmation dialog, downloads), handed over
// once at start-up: the controller draws nothing of its own.
const page = {
  toast: () => {},
  confirm: async () => false,
  download: () => {},
};

export function usePage(services) {
  for (const name of Object.keys(page)) if (typeof services?.[name] === 'function') page[name] = services[name];
}

export const toast = (...args) => page.toast(...args);
export const confirmDialog = (options) => page.confirm(options);
export const downloadFile = (...args) => page.download(...args);
