// Legibility: contrast ratios computed from the design tokens in both themes (WCAG AA: 4.5:1 for
// text, 3:1 for the mark of a selected state), the same checked on drawn components, English texts
// that fit their controls at all three text sizes, and the sidebar divider for the keyboard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { servedWeb, openApp } from './support/docpage.js';

const web = servedWeb();

// In the page: WCAG contrast of colours as the page computes them, translucent ones laid over what
// is under them. window.contrast(fg, ...under) takes colour texts, top first.
function installContrast() {
  const probe = document.createElement('span');
  document.body.append(probe);
  const rgba = (text) => {
    probe.style.color = '';
    probe.style.color = text;
    const m = getComputedStyle(probe).color.match(/[\d.]+/g).map(Number);
    return [m[0], m[1], m[2], m.length > 3 ? m[3] : 1];
  };
  const flatten = (layers) => layers.reduceRight((below, top) => {
    const [r, g, b, a] = rgba(top);
    return below.map((c, i) => [r, g, b][i] * a + c * (1 - a));
  }, [255, 255, 255]);
  const lum = (rgb) => {
    const [r, g, b] = rgb.map((c) => { const s = c / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  window.token = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  window.contrast = (fg, ...under) => {
    const back = flatten(under);
    const front = flatten([fg, ...under]);
    const [x, y] = [lum(front), lum(back)].sort((a, b) => b - a);
    return Math.round(((x + 0.05) / (y + 0.05)) * 100) / 100;
  };
}

// [foreground, layers under it top first, minimum]; names are tokens, anything else a colour.
const PAIRS = [
  ['--text', ['--card'], 4.5],
  ['--text-2', ['--card'], 4.5], ['--text-2', ['--bg'], 4.5], ['--text-2', ['--bg-sunken'], 4.5], ['--text-2', ['--elevated'], 4.5],
  ['--text-3', ['--card'], 4.5], ['--text-3', ['--bg'], 4.5], ['--text-3', ['--elevated'], 4.5],
  ['--text-3', ['--hover', '--card'], 4.5], // the search box's placeholder
  ['#fff', ['--accent-fill'], 4.5], ['#fff', ['--accent-fill-hover'], 4.5], ['#fff', ['--accent-fill-press'], 4.5],
  ['#fff', ['--err-fill'], 4.5],
  ['--accent-text', ['--card'], 4.5], ['--accent-text', ['--bg'], 4.5], ['--accent-text', ['--elevated'], 4.5],
  ['--accent-text', ['--accent-soft', '--card'], 4.5],
  ['--err-text', ['--card'], 4.5], ['--err-text', ['--elevated'], 4.5], ['--err-text', ['--err-soft', '--card'], 4.5],
  ['--err-text', ['--err-soft', '--bg'], 4.5],
  ['--ok-text', ['--card'], 4.5], ['--ok-text', ['--ok-soft', '--card'], 4.5],
  ['--warn-text', ['--card'], 4.5], ['--warn-text', ['--warn-soft', '--card'], 4.5], ['--warn-text', ['--bg'], 4.5],
  // a selected segment, tab or chip against the well or surface it sits on
  ['--accent-fill', ['--bg-sunken'], 3], ['--accent-fill', ['--card'], 3], ['--accent-fill', ['--bg'], 3],
];

for (const theme of ['light', 'dark']) {
  test(`${theme}: every text and selected-state pair of the tokens reaches WCAG AA`, async () => {
    const { context, page } = await openApp(web.browser, web.server.origin, { config: { language: 'en', theme } });
    try {
      await page.evaluate(installContrast);
      const low = await page.evaluate((pairs) => pairs
        .map(([fg, under, min]) => {
          const value = (c) => (c.startsWith('--') ? window.token(c) : c);
          const ratio = window.contrast(value(fg), ...under.map(value));
          return ratio >= min ? null : `${fg} on ${under.join(' over ')}: ${ratio} < ${min}`;
        })
        .filter(Boolean), PAIRS);
      assert.deepEqual(low, []);
      // The palette keeps its character: the accent and the state colours themselves are unchanged.
      const kept = await page.evaluate(() => ['--accent', '--err', '--ok', '--warn'].map((n) => window.token(n)));
      assert.deepEqual(kept, ['#D97757', '#E0524B', '#2FA36B', '#D98A2B']);
    } finally {
      await context.close();
    }
  });
}

test('drawn components: primary buttons, selected segments, hints, links and faint text in both themes', async () => {
  const { context, page } = await openApp(web.browser, web.server.origin, {
    config: { language: 'en', keyMode: 'proxy', relayUrl: 'http://127.0.0.1:9' },
    terms: [{
      id: 'e1', term: 'Raft', categoryId: 'term', lang: 'en', fields: { Definition: 'A consensus protocol.' },
      createdAt: '2026-01-01T00:00:00.000Z', updatedAt: '2026-01-01T00:00:00.000Z',
    }],
    ui: { expanded: { term: true } },
  }, { reducedMotion: 'reduce' }); // colours are read at once, not half-way through a transition
  try {
    await page.evaluate(installContrast);
    await page.click('#btn-settings');
    await page.waitForSelector('#settings.open .seg button.on');
    for (const theme of ['light', 'dark']) {
      await page.evaluate(async (th) => (await import('/app.js')).setTheme(th), theme);
      const low = await page.evaluate(() => {
        const cs = (el) => getComputedStyle(el);
        // the colours under an element, from it up to the first opaque one
        const under = (el) => {
          const layers = [];
          for (let n = el; n; n = n.parentElement) {
            const bg = cs(n).backgroundColor;
            if (bg && bg !== 'rgba(0, 0, 0, 0)') { layers.push(bg); if (!bg.startsWith('rgba')) break; }
          }
          return layers;
        };
        const checks = [
          ['primary button', '#settings-finish', 'text', 4.5],
          ['selected segment', '#settings .seg button.on', 'state', 3],
          ['unselected segment', '#settings .seg button:not(.on)', 'text', 4.5],
          ['hint', '#settings .hint', 'text', 4.5],
          ['section heading', '#settings .section h3', 'text', 4.5],
          ['sidebar meta', '#sidebar .item .m', 'text', 4.5],
          ['keys hint', '#sidebar .sidebar-foot', 'text', 4.5],
          ['composer hint', '#composer .hint', 'text', 4.5],
          ['article link', '#composer .link-btn', 'text', 4.5],
          ['danger button', '#clear-all', 'text', 4.5],
        ];
        const out = [];
        for (const [what, sel, kind, min] of checks) {
          const el = document.querySelector(sel);
          if (!el) { out.push(`${what}: ${sel} missing`); continue; }
          const ratio = kind === 'state'
            ? window.contrast(cs(el).backgroundColor, ...under(el.parentElement))
            : window.contrast(cs(el).color, ...under(el));
          if (ratio < min) out.push(`${what}: ${ratio} < ${min}`);
        }
        const box = document.getElementById('search');
        const placeholder = window.contrast(getComputedStyle(box, '::placeholder').color, ...under(box));
        if (placeholder < 4.5) out.push(`search placeholder: ${placeholder}`);
        return out;
      });
      assert.deepEqual(low, [], theme);
    }
  } finally {
    await context.close();
  }
});

test('English texts fit: the key-storage choice on one line per option, the search placeholder unclipped', async () => {
  for (const width of [900, 1280]) {
    const { context, page } = await openApp(web.browser, web.server.origin, { config: { language: 'en', keyMode: 'proxy', relayUrl: 'http://127.0.0.1:9' } },
      { viewport: { width, height: 800 } });
    try {
      await page.click('#btn-settings');
      await page.waitForSelector('#settings.open .seg button.on');
      for (const scale of [0.92, 1, 1.08]) {
        const bad = await page.evaluate(async (s) => {
          const app = await import('/app.js');
          app.state.config.fontScale = s;
          app.applyTheme();
          const out = [];
          // the key-storage choice, then every other choice of the drawer
          const segs = [...document.querySelectorAll('#settings .seg')];
          const keys = segs[0];
          if (!keys.querySelector('[data-value="proxy"]')) out.push('the key-storage choice comes first');
          const tops = [...keys.querySelectorAll('button')].map((b) => b.getBoundingClientRect());
          if (keys.classList.contains('seg-stacked')) {
            if (tops.some((r, i) => i > 0 && r.top < tops[i - 1].bottom - 1)) out.push('stacked options overlap');
          } else if (new Set(tops.map((r) => Math.round(r.top))).size > 1) out.push('the key-storage choice wraps onto a second row');
          for (const seg of segs.slice(1)) {
            const rows = new Set([...seg.querySelectorAll('button')].map((b) => Math.round(b.getBoundingClientRect().top)));
            if (rows.size > 1) out.push(`"${seg.textContent}" wraps onto a second row`);
          }
          for (const b of document.querySelectorAll('#settings .seg button')) {
            const seg = b.parentElement;
            const line = parseFloat(getComputedStyle(b).lineHeight) || parseFloat(getComputedStyle(b).fontSize) * 1.62;
            const inner = b.clientHeight - parseFloat(getComputedStyle(b).paddingTop) - parseFloat(getComputedStyle(b).paddingBottom);
            if (inner > line * 1.5 || b.scrollWidth > b.clientWidth + 1) out.push(`"${b.textContent}" wraps or is cut (${inner}px high)`);
            if (b.getBoundingClientRect().right > seg.closest('.drawer-body').getBoundingClientRect().right) out.push(`"${b.textContent}" sticks out`);
          }
          const box = document.getElementById('search');
          const style = getComputedStyle(box);
          const ctx = document.createElement('canvas').getContext('2d');
          ctx.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
          const room = box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          const need = ctx.measureText(box.placeholder).width;
          if (need > room) out.push(`placeholder needs ${Math.ceil(need)}px, has ${Math.floor(room)}px`);
          return out;
        }, scale);
        assert.deepEqual(bad, [], `${width}px at ${scale}`);
      }
    } finally {
      await context.close();
    }
  }
});

test('the sidebar divider is a keyboard stop: a separator that arrow keys move, kept after a restart', async () => {
  const { context, page } = await openApp(web.browser, web.server.origin, { config: { language: 'en' } });
  try {
    const strip = page.locator('#resizer');
    assert.deepEqual(await strip.evaluate((el) => ({
      role: el.getAttribute('role'), tab: el.tabIndex, orientation: el.getAttribute('aria-orientation'),
      min: el.getAttribute('aria-valuemin'), max: el.getAttribute('aria-valuemax'), now: el.getAttribute('aria-valuenow'),
      label: el.getAttribute('aria-label'),
    })), {
      role: 'separator', tab: 0, orientation: 'vertical', min: '200', max: '480', now: '272',
      label: 'Drag, or use the arrow keys, to resize the sidebar',
    });
    // reached with Tab like any control
    await page.focus('#sidebar button');
    let steps = 0;
    while (await page.evaluate(() => document.activeElement.id) !== 'resizer' && steps++ < 60) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'resizer');
    const width = () => page.evaluate(() => Math.round(document.getElementById('sidebar').getBoundingClientRect().width));
    const cases = [['ArrowRight', 288], ['Shift+ArrowRight', 336], ['ArrowLeft', 320], ['End', 480], ['ArrowRight', 480], ['Home', 200], ['ArrowLeft', 200]];
    for (const [key, want] of cases) {
      await page.keyboard.press(key);
      assert.equal(await width(), want, key);
      assert.equal(await strip.getAttribute('aria-valuenow'), String(want), key);
    }
    await page.keyboard.press('ArrowRight');
    await page.reload();
    await page.waitForFunction(() => document.getElementById('brand-slogan')?.textContent.trim() !== '');
    assert.equal(await width(), 216);
  } finally {
    await context.close();
  }
});
