// The render loop: views register a renderer; every change ends in `render`, which redraws them
// all from `state`. Streamed text is kept in `live` and never triggers a render.
import { state, withinRender, findById, onStampMoved } from '../core/state.js';
import { Store } from '../core/store.js';
import { t, getLang } from '../core/i18n.js';
import { catLabel } from '../core/categories.js';
import { termKey } from '../core/text.js';

const renderers = new Set();

export function register(fn) {
  renderers.add(fn);
  return () => renderers.delete(fn);
}

// The entries whose cards a render draws: the selected one and the one under review.
function shownEntries() {
  const out = [];
  const selected = state.ui?.selectedId != null ? findById(state.ui.selectedId) : null;
  if (selected) out.push(selected);
  const s = state.reviewSession;
  const reviewed = s && s.at < s.queue.length ? findById(s.queue[s.at]) : null;
  if (reviewed) out.push(reviewed);
  return out;
}

// Cards are drawn whole: while the texts of one to be shown are on their way from the database,
// the window keeps what it shows and draws once they are in (a few milliseconds).
let awaiting = null;

export function render() {
  draw(false);
}

// A render after something that changes no entry: a keystroke in the search box, a search's
// answer coming in. The list is walked for entries changed in place once the frame is drawn,
// not before it; a change found then draws again.
export function renderListAsWalked() {
  draw(true);
}
onStampMoved(render);

function draw(asWalked) {
  const missing = Store.hasTexts ? shownEntries().filter((t) => !Store.hasTexts(t)) : [];
  if (missing.length > 0) {
    if (awaiting === null) {
      // the texts change nothing the stamps follow: drawn as the render that asked for them
      awaiting = Store.fetchTexts(missing).then(
        () => {
          awaiting = null;
          draw(asWalked);
        },
        (e) => {
          awaiting = null;
          console.error('[vorlen] card texts could not be read', e);
          // not drawn half: the card goes, the home page or the list shows instead
          if (missing.includes(findById(state.ui.selectedId))) state.ui.selectedId = null;
          if (state.reviewSession && missing.some((t) => state.reviewSession.queue.includes(t.id)))
            state.reviewSession = null;
          render();
        },
      );
    }
    return;
  }
  // the next card of a review is read while this one is looked at
  const s = state.reviewSession;
  const next = s && s.at + 1 < s.queue.length ? findById(s.queue[s.at + 1]) : null;
  if (next && Store.hasTexts && !Store.hasTexts(next)) Store.fetchTexts([next]).catch(() => {});
  withinRender(
    () => {
      for (const fn of [...renderers]) {
        try {
          fn();
        } catch (e) {
          console.error('[vorlen] render error', e);
        }
      }
    },
    { asWalked },
  );
}

// Text streamed so far per item being generated (termKey -> whole text). Never triggers render.
export const live = new Map();

export const t_ = (key, values) => t(key, values);
export const lang = () => getLang();
export const label = (category) => catLabel(category, getLang());
export const liveKey = (text, categoryId) => termKey(text, categoryId);
