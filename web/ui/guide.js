// The guide animation in the top bar: a small loop that travels from the slogan to the new button,
// which glows as it arrives. Redrawn only when its style changes, so renders do not restart it.
import { state } from '../core/state.js';
import { t } from '../core/i18n.js';
import { register, turnGuideOff } from '../app.js';
import { toast } from './toast.js';
import { nextFrameOnce } from './dom.js';

export const GUIDE_STYLES = ['branch', 'sketch', 'dot', 'card'];
const GLOWS = GUIDE_STYLES.map((s) => 'gd-glow-' + s);
const MIN_WIDTH = 96;

const path = (cls, d, delay) => `<path class="${cls}" d="${d}"${delay ? ` style="animation-delay:${delay}"` : ''}/>`;
const drawing = (inner) =>
  `<svg class="gd" viewBox="0 0 240 56" preserveAspectRatio="none" aria-hidden="true">${inner}</svg>`;

const STAGES = {
  branch: drawing(
    path('gd-stem', 'M2 36 C 44 36, 66 18, 110 22 S 186 34, 232 25') +
      path('gd-leaf', 'M78 25 q 8 -10 18 -8 q -4 11 -18 8', '.14s') +
      path('gd-leaf', 'M132 22 q 9 -11 20 -8 q -5 11 -20 8', '.5s') +
      path('gd-leaf', 'M182 29 q 8 10 18 8 q -4 -11 -18 -8', '.86s'),
  ),
  sketch: drawing(path('gd-ink', 'M2 30 C 48 24, 88 36, 140 27 S 200 20, 224 26 M 208 17 L 226 26 L 209 35')),
  dot: '<div class="gd-streak"></div><div class="gd-dot"></div>',
  card: '<div class="gd-card"></div>',
};

let drawn = null; // the style last drawn, for the life of the page

export function wantedStyle(value) {
  if (value === 'off') return 'off';
  return GUIDE_STYLES.includes(value) ? value : 'branch';
}

export function placeGuide() {
  const guide = document.getElementById('guide');
  if (!guide || drawn === 'off' || drawn === null) return;
  const brand = document.querySelector('.topbar .brand');
  const button = document.getElementById('btn-new');
  if (!brand || !button) return;
  const origin = guide.offsetParent ? guide.offsetParent.getBoundingClientRect().left : 0;
  const left = brand.getBoundingClientRect().right + 20;
  const width = button.getBoundingClientRect().left - 16 - left;
  // A narrow window shows no guide rather than a squeezed one.
  if (width < MIN_WIDTH) {
    guide.hidden = true;
    return;
  }
  guide.style.left = left - origin + 'px';
  guide.style.width = width + 'px';
  guide.hidden = false;
}

// Placing measures the top bar; during a render that would force a layout of the half-drawn page,
// so a render places the guide in the next frame, whose layout is done anyway.
const placeSoon = nextFrameOnce(placeGuide);

export function paintGuide() {
  const guide = document.getElementById('guide');
  const stage = document.getElementById('guide-stage');
  if (!guide || !stage) return;
  const wanted = wantedStyle(state.config?.guideStyle);
  if (wanted === drawn) {
    placeSoon();
    return;
  }
  drawn = wanted;
  const button = document.getElementById('btn-new');
  if (button) {
    button.classList.remove(...GLOWS);
    if (wanted !== 'off') button.classList.add('gd-glow-' + wanted);
  }
  guide.dataset.style = wanted;
  if (wanted === 'off') {
    guide.hidden = true;
    stage.replaceChildren();
    return;
  }
  stage.innerHTML = STAGES[wanted];
  placeGuide();
}

function turnOff(e) {
  e.stopPropagation();
  turnGuideOff();
  paintGuide();
  toast(t('guideOffHint'));
}

export function initGuide() {
  const guide = document.getElementById('guide');
  const close = document.getElementById('guide-close');
  if (close) {
    close.setAttribute('aria-label', t('guideClose'));
    close.addEventListener('click', turnOff);
  }
  if (guide) guide.addEventListener('click', placeGuide);
  window.addEventListener('resize', placeGuide);
  // The slogan's web font arrives after the first paint and changes the brand's width.
  const brand = document.querySelector('.topbar .brand');
  if (brand && typeof ResizeObserver === 'function') new ResizeObserver(() => placeGuide()).observe(brand);
  register(paintGuide);
  paintGuide();
}
