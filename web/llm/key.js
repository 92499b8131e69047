// Whether a key can travel in the Authorization header. Keys are printable ASCII tokens; anything
// else in one (a zero-width space, a no-break space, a line break picked up when copying) either
// cannot be put into a header at all or makes the key one the provider does not know.

// The first character of `key` that cannot be sent, as { at (1-based), code ("U+200B") }, or null.
export function keyProblem(key) {
  const text = key == null ? '' : String(key);
  let at = 0;
  for (const ch of text) {
    at += 1;
    const c = ch.codePointAt(0);
    if (c < 0x21 || c > 0x7e) return { at, code: `U+${c.toString(16).toUpperCase().padStart(4, '0')}` };
  }
  return null;
}
