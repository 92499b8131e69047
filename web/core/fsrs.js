// The review scheduler is ts-fsrs, copied into vendor/ at build time from its npm package (its
// self-contained UMD build, which sets globalThis.FSRS when loaded as a module). Loaded on first use.
let loading = null;
let lib = null;

export function loadFsrs() {
  if (lib) return Promise.resolve(lib);
  if (!loading) {
    loading = import('../vendor/ts-fsrs.js').then(() => {
      if (typeof globalThis.FSRS?.fsrs !== 'function') throw new Error('ts-fsrs did not load');
      lib = globalThis.FSRS;
      return lib;
    });
    loading.catch(() => (loading = null));
  }
  return loading;
}

// The library once loaded, else null.
export const fsrsLib = () => lib;
