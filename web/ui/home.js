// The home page shown when no term is selected: what the glossary has grown into, at a glance.
import { state, hasVersion, listCounts } from '../core/state.js';
import { t } from '../core/i18n.js';
import { mottoOfDay } from '../core/mottos.js';
import { listArticles, reviewCounts, setHomeChart } from '../app.js';
import { h } from './dom.js';

const DAY_MS = 86400000;
const STREAK_LIMIT = 400;
const COUNT_UP_MS = 850;
const TWIG_PATHS = [
  'M16 62 Q60 104 104 62',
  'M22 54 Q60 88 98 54',
  'M16 62 Q10 48 15 39',
  'M104 62 Q110 48 105 39',
  'M33 45 Q60 74 87 45',
  'M45 37 Q60 56 75 37',
];
const TWIGS_SHOWN = [0, 3, 4, 6, 6];

// Days are UTC calendar days, the date part of the stored timestamps.
export const dayKey = (ms) => new Date(ms).toISOString().slice(0, 10);

// `countBilingual` false leaves `bilingual` null (it reads every entry's versions).
export function homeStats(terms, articleCount = 0, now = Date.now(), countBilingual = true) {
  const perDay = new Map();
  for (const term of terms) {
    const key = String(term?.createdAt ?? '').slice(0, 10);
    perDay.set(key, (perDay.get(key) || 0) + 1);
  }
  const bilingualCount = countBilingual ? terms.filter(bilingual).length : null;
  return statsOf(perDay, terms.length, bilingualCount, articleCount, now);
}

// The same figures from the counts the database keeps, while a large glossary's list is read.
export function countedStats(counts, articleCount = 0, now = Date.now()) {
  return statsOf(counts.byDay, counts.total, counts.bilingual, articleCount, now);
}

// `perDay`: creation day (the date part of the stored time) -> entries created that day.
function statsOf(perDay, total, bilingualCount, articleCount, now) {
  const countOn = (back) => perDay.get(dayKey(now - back * DAY_MS)) || 0;
  let week = 0;
  for (let i = 0; i < 7; i++) week += countOn(i);
  // An empty today does not break the streak: the day is not over yet.
  let streak = 0;
  for (let i = countOn(0) > 0 ? 0 : 1; i < STREAK_LIMIT && countOn(i) > 0; i++) streak += 1;
  const weekday = new Intl.DateTimeFormat(undefined, { weekday: 'short', timeZone: 'UTC' });
  const last7 = [];
  for (let i = 6; i >= 0; i--) {
    const ms = now - i * DAY_MS;
    last7.push({ key: dayKey(ms), count: countOn(i), day: weekday.format(new Date(ms)) });
  }
  return { total, week, streak, bilingual: bilingualCount, articles: articleCount, last7 };
}

// Reviews per day of the chart (its days are UTC dates, as the entries' creation dates).
export function reviewsPerDay(log, days) {
  const keys = new Set(days.map((d) => d.key));
  const out = new Map();
  for (const line of log) {
    const key = String(line.reviewedAt ?? '').slice(0, 10);
    if (keys.has(key)) out.set(key, (out.get(key) || 0) + 1);
  }
  return out;
}

const bilingual = (x) => hasVersion(x, 'zh') && hasVersion(x, 'en');

// Entries loaded from the database keep their versions unparsed until something reads them (an
// own accessor until then); the first screen must not parse them all for one number.
const versionsUnread = (x) => typeof Object.getOwnPropertyDescriptor(x ?? {}, 'versions')?.get === 'function';

// Counts the bilingual entries a few hundred at a time between frames, then hands the number on.
const BILINGUAL_SLICE = 250;
function countBilingualLater(terms, done) {
  let at = 0;
  let n = 0;
  const step = () => {
    const end = Math.min(terms.length, at + BILINGUAL_SLICE);
    for (; at < end; at++) if (terms[at] && bilingual(terms[at])) n++;
    if (at < terms.length) setTimeout(step, 4);
    else done(n);
  };
  setTimeout(step, 0);
}

export function nestLevel(total) {
  if (total <= 0) return 0;
  if (total < 10) return 1;
  if (total < 50) return 2;
  if (total < 200) return 3;
  return 4;
}

export function nestSvg(level) {
  const shown = TWIGS_SHOWN[level] ?? 0;
  const twigs = TWIG_PATHS.map((d, i) => `<path class="tw tw${i}${i >= shown ? ' off' : ''}" d="${d}"/>`).join('');
  const egg = level >= 4 ? '<ellipse class="egg" cx="60" cy="54" rx="13" ry="16"/>' : '';
  return `<svg class="nest nest-lv${level}" viewBox="0 0 120 112" aria-hidden="true">${twigs}${egg}</svg>`;
}

const counters = new WeakMap();

export function buildHome() {
  const terms = state.terms || [];
  const counted = listCounts();
  const later = counted === null && terms.some(versionsUnread);
  const s = counted
    ? countedStats(counted, listArticles().length, Date.now())
    : homeStats(terms, listArticles().length, Date.now(), !later);

  const nest = h('div', { class: 'home-nest' });
  nest.innerHTML = nestSvg(nestLevel(s.total));
  const bigNum = h('b', { text: '0' });
  const hero = h('div', { class: 'home-hero' }, [
    nest,
    h('div', { class: 'home-hero-text' }, [
      h('div', { class: 'home-big' }, [bigNum, h('span', { text: t('homeTerms') })]),
      h('div', {
        class: 'home-sub',
        text: s.total === 0 ? t('homeEmptyHint') : t('homeSub', { w: s.week, d: s.streak }),
      }),
    ]),
  ]);

  // each number counts up to its target, keyed so a home drawn again counts on from the last one
  const pairs = [{ node: bigNum, target: s.total, key: 'big' }];
  let root = null;
  const cards = [
    [s.total, 'homeTermsStat', 'home-stat accent'],
    [s.week, 'homeWeekStat', 'home-stat'],
    [s.streak, 'homeStreakStat', 'home-stat'],
    [s.bilingual, 'homeBiStat', 'home-stat'],
  ].map(([value, key, cls]) => {
    const v = h('div', { class: 'v', text: '0' });
    // a number still being counted joins the count-up once it is known
    if (value === null) countBilingualLater(terms, (n) => settleLate(root, { node: v, target: n, key }));
    else pairs.push({ node: v, target: value, key });
    return h('div', { class: cls }, [v, h('div', { class: 'l', text: t(key) })]);
  });

  // what is due depends on every entry: shown once a large glossary's list is in
  const review = reviewCounts();
  for (const [value, key] of [
    [counted ? null : review.dueToday, 'homeDueStat'],
    [review.reviewedToday, 'homeReviewedStat'],
  ]) {
    const v = h('div', { class: 'v', text: value === null ? '…' : '0' });
    if (value !== null) pairs.push({ node: v, target: value, key });
    cards.push(h('div', { class: 'home-stat review' }, [v, h('div', { class: 'l', text: t(key) })]));
  }

  // The chart counts new entries or reviews, per day as the bars' dates.
  const showReviews = state.ui.homeChart === 'reviews';
  const perDay = showReviews ? reviewsPerDay(state.review.log, s.last7) : null;
  const days = s.last7.map((d) => ({ ...d, count: showReviews ? perDay.get(d.key) || 0 : d.count }));
  const top = Math.max(1, ...days.map((d) => d.count));
  const bars = days.map((d) =>
    h(
      'div',
      {
        class: 'home-bar',
        title: d.key + ' · ' + t(showReviews ? 'nReviews' : 'nTerms', { n: d.count }),
        dataset: { day: d.key },
      },
      [
        // Bars start flat and grow when the page is animated, so the height transition plays.
        h(
          'div',
          { class: 'track' },
          h(
            'div',
            d.count === 0
              ? { class: 'fill zero' }
              : {
                  class: showReviews ? 'fill reviews' : 'fill',
                  style: 'height:0',
                  dataset: { height: String(Math.round((d.count / top) * 100)) },
                },
          ),
        ),
        h('div', { class: 'd', text: d.day }),
      ],
    ),
  );

  const motto = mottoOfDay();
  const english = (document.documentElement.lang || '').startsWith('en');
  const cta = h(
    'button',
    {
      type: 'button',
      class: 'home-cta',
      onclick: async () => {
        const { openReader } = await import('./reader.js');
        openReader();
      },
    },
    [
      h('span', { text: '📄' }),
      h('span', { text: t('homeCta') + (s.articles > 0 ? t('homeCtaCount', { n: s.articles }) : '') }),
    ],
  );

  root = h('div', { class: 'home' }, [
    hero,
    h('div', { class: 'home-stats' }, cards),
    h('div', { class: 'home-week' }, [
      h('div', { class: 'home-chart-head' }, [
        h('div', { class: 'home-sec-title', text: t('homeLast7') }),
        h(
          'div',
          { class: 'seg home-chart-pick' },
          [
            ['new', 'homeChartNew'],
            ['reviews', 'homeChartReviews'],
          ].map(([value, key]) =>
            h('button', {
              type: 'button',
              class: (showReviews ? 'reviews' : 'new') === value ? 'on' : '',
              'aria-pressed': (showReviews ? 'reviews' : 'new') === value ? 'true' : 'false',
              dataset: { chart: value },
              text: t(key),
              onclick: () => setHomeChart(value),
            }),
          ),
        ),
      ]),
      h('div', { class: 'home-bars' }, bars),
    ]),
    h('div', { class: 'home-quote' }, [
      h('span', { class: 'mark', text: '❝' }),
      h('span', { class: 'qtext', text: english ? motto.en : motto.zh }),
    ]),
    cta,
  ]);
  counters.set(root, pairs);
  return root;
}

const reducedMotion = () => typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

// Fast start, gentle landing: target × (1 − (1 − p)³).
export const easeOutCubic = (p) => 1 - (1 - p) ** 3;

// A number known only after the page was built counts up on its own, if the page still shows.
function settleLate(root, pair) {
  if (!root?.isConnected) return;
  const pairs = counters.get(root);
  if (!pairs || pairs.started) countUp([pair], pairs?.from);
  else pairs.push(pair);
}

// The numbers a home page shows now, by key.
function shownNumbers(root) {
  const from = new Map();
  for (const pair of counters.get(root) ?? []) {
    const n = Number(pair.node.textContent);
    if (Number.isFinite(n)) from.set(pair.key, n);
  }
  return from;
}

// `previous`: the home page this one replaces, whose numbers it counts on from, its bars already
// grown; without one, numbers count up from nought and bars grow.
export function animateHome(root, previous = null) {
  const pairs = counters.get(root);
  if (!pairs) return;
  pairs.started = true;
  pairs.from = previous ? shownNumbers(previous) : new Map();
  const grown = root.querySelectorAll('.home-bar .fill[data-height]');
  if (previous) {
    for (const bar of grown) bar.style.height = bar.dataset.height + '%';
  } else if (grown.length) {
    requestAnimationFrame(() => {
      void grown[0].offsetHeight; // one style pass commits the flat start, so the change is a transition
      for (const bar of grown) bar.style.height = bar.dataset.height + '%';
    });
  }
  countUp(pairs, pairs.from);
}

function countUp(pairs, from = new Map()) {
  const still = reducedMotion();
  const moving = [];
  for (const pair of pairs) {
    const start = from.get(pair.key) ?? 0;
    if (pair.target === start || pair.target === 0 || still) pair.node.textContent = String(pair.target);
    else moving.push({ ...pair, start });
  }
  if (!moving.length) return;
  let start = null;
  const step = (now) => {
    if (start === null) start = now;
    const p = Math.min(1, (now - start) / COUNT_UP_MS);
    for (const pair of moving)
      pair.node.textContent = String(Math.round(pair.start + (pair.target - pair.start) * easeOutCubic(p)));
    if (p < 1) requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
}
