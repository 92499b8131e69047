// The desktop shell's bridge, read here and nowhere else. It is looked up at each call: the shell
// (and tests) may install it after a module has loaded. In a plain browser there is no bridge and
// every reader below answers null.
export const shellBridge = () => globalThis.shellBridge ?? null;

// The command call (`invoke(cmd, args)`), bound to its owner, when the shell offers it.
export function shellInvoke(bridge = shellBridge()) {
  const core = bridge?.core;
  return typeof core?.invoke === 'function' ? core.invoke.bind(core) : null;
}

// The native window's interface, when there is one.
export function shellWindow() {
  try {
    return shellBridge()?.window?.getCurrentWindow?.() ?? null;
  } catch {
    return null; // no window interface
  }
}

// The program's version as the shell reports it; null without the shell or when it cannot say.
export async function shellVersion() {
  const app = shellBridge()?.app;
  if (typeof app?.getVersion !== 'function') return null;
  return (await app.getVersion()) || null;
}

// The route's app-origin path for model servers and relays when the shell offers it.
export function shellUpstream() {
  const route = shellBridge()?.upstream;
  return typeof route === 'string' && route.startsWith('/') ? route : null;
}
