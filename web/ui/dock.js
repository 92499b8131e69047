// The floating layers at the bottom of the window (job panel, update bar, toast) stack instead of
// covering one another, and every scroll area they float over reserves the room they take, so each
// control under them can be scrolled into the open at any window size.
//
// The job panel sits 20px above the bottom right corner; the update bar above it (or, while the
// settings drawer is open, above the drawer's foot, since the drawer covers the panel); the toast
// rises above whatever stands below it. Positions go into custom properties that the style sheet
// reads: --upd-bottom and --upd-lift on the root, --reserve on each scroll area, and the toast's
// own bottom.

const EDGE = 20;
const TOAST_EDGE = 26;
const GAP = 12;
const TOP_BAR = 56;

let queued = false;

function schedule() {
  if (queued) return;
  queued = true;
  requestAnimationFrame(() => {
    queued = false;
    placeFloating();
  });
}

const px = (n) => `${Math.max(0, Math.round(n))}px`;

function setVar(el, name, value) {
  if (el.style.getPropertyValue(name) !== value) el.style.setProperty(name, value);
}

function shown(el) {
  return !!el && el.isConnected && !el.hidden && el.getClientRects().length > 0;
}

// Where a fixed layer stands when its entrance animation is over: from its offsets, not from its
// box on screen, which a transform may still be moving.
function box(el, right, bottom) {
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  return {
    left: vw - right - el.offsetWidth,
    right: vw - right,
    top: vh - bottom - el.offsetHeight,
    bottom: vh - bottom,
  };
}

const across = (a, b) => a.left < b.right && a.right > b.left;

// The room a scroll area keeps free at its bottom: from the top of the highest layer over its
// content down to its own bottom edge.
function reserve(area, content, over) {
  if (!area) return;
  const host = area.getBoundingClientRect();
  const reach = content ? content.getBoundingClientRect() : host;
  let room = 0;
  for (const layer of over)
    if (across(layer, reach) && layer.top < host.bottom) room = Math.max(room, host.bottom - layer.top + GAP);
  setVar(area, '--reserve', px(room));
}

export function placeFloating() {
  if (typeof document?.querySelector !== 'function') return; // not in a page
  const root = document.documentElement;
  const job = document.getElementById('job-panel');
  const upd = document.querySelector('.upd-bar');
  const drawer = document.getElementById('settings');
  const drawerOpen = !!drawer && drawer.classList.contains('open');
  const foot = drawerOpen ? drawer.querySelector('.drawer-foot') : null;
  const hasJob = shown(job);
  const hasUpd = shown(upd);

  // The update bar's height bounds the job panel's (see .job); then the panel's height places the bar.
  setVar(root, '--upd-lift', px(hasUpd && !drawerOpen ? upd.offsetHeight + GAP : 0));
  const jobBox = hasJob ? box(job, EDGE, EDGE) : null;
  const updBottom = foot ? foot.offsetHeight + GAP : EDGE + (jobBox ? job.offsetHeight + GAP : 0);
  setVar(root, '--upd-bottom', px(updBottom));
  const updBox = hasUpd ? box(upd, EDGE, updBottom) : null;
  const footBox = foot ? box(foot, 0, 0) : null;

  const floating = [jobBox, updBox].filter(Boolean);
  reserve(document.querySelector('.pane-scroll'), document.querySelector('.pane-inner'), floating);
  reserve(document.getElementById('sidebar'), null, floating);
  // the drawer is drawn over the job panel but under the update bar
  if (drawer) reserve(drawer.querySelector('.drawer-body'), null, drawerOpen && updBox ? [updBox] : []);

  placeToast([jobBox, updBox, footBox].filter(Boolean));
}

// Centred at the bottom, raised above the layers it would cross; where that would take it up
// under the top bar, centred in the free strip left of them instead.
function placeToast(below) {
  const toast = document.getElementById('toast');
  if (!toast) return;
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  toast.style.removeProperty('left');
  toast.style.removeProperty('max-width');
  const width = toast.offsetWidth;
  const span = { left: (vw - width) / 2 - GAP, right: (vw + width) / 2 + GAP };
  let bottom = TOAST_EDGE;
  for (const layer of below) if (across(layer, span)) bottom = Math.max(bottom, vh - layer.top + GAP);
  if (bottom + toast.offsetHeight > vh - TOP_BAR - GAP && below.length > 0) {
    const lane = Math.min(...below.map((layer) => layer.left)) - GAP;
    toast.style.setProperty('left', px(lane / 2));
    toast.style.setProperty('max-width', px(lane - 2 * EDGE));
    bottom = TOAST_EDGE;
  }
  setVar(toast, 'bottom', px(bottom));
}

let watching = false;

// Watches everything that moves the layers: their sizes, their coming and going, the drawer, the
// window and the sidebar's width.
export function watchFloating() {
  if (watching || typeof document === 'undefined' || typeof ResizeObserver !== 'function') return;
  watching = true;
  const sizes = new ResizeObserver(schedule);
  const observe = () => {
    for (const el of [
      document.getElementById('job-panel'),
      document.querySelector('.upd-bar'),
      document.getElementById('toast'),
      document.querySelector('#settings .drawer-foot'),
      document.querySelector('.pane-inner'),
      document.getElementById('sidebar'),
    ])
      if (el) sizes.observe(el);
  };
  observe();
  const changes = new MutationObserver(() => {
    observe();
    schedule();
  });
  changes.observe(document.body, { childList: true });
  for (const id of ['job-panel', 'settings', 'toast']) {
    const el = document.getElementById(id);
    if (el) changes.observe(el, { attributes: true, attributeFilter: ['hidden', 'class'] });
  }
  window.addEventListener('resize', schedule);
  schedule();
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watchFloating, { once: true });
  else watchFloating();
}
