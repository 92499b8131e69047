// Generation jobs: one runner works through a job's items strictly one at a time, retries
// passing failures with back-off and stops the whole batch on failures no retry can cure.
import { uuid } from '../core/util.js';
import { errText, ERR_KEY } from '../core/errtext.js';
import { ERR, classifyError } from './errors.js';
import { streamTerm as defaultStreamTerm } from './stream.js';
import { categoryIn } from '../core/categories.js';

export { errText, ERR_KEY };

export const BACKOFF = Object.freeze([1000, 2000, 4000]);
export const TRANSIENT = Object.freeze([ERR.rate, ERR.server, ERR.network, ERR.timeout]);
export const BATCH_STOPPING = Object.freeze([ERR.auth, ERR.quota, ERR.noKey, ERR.unreachable]);
export const MAX_ATTEMPTS = 4;
export const PAUSE_POLL_MS = 200;
const FAILED_TEXT_CHARS = 160;

export function createJob(items, categoryId, lang) {
  return {
    id: uuid(),
    createdAt: new Date().toISOString(),
    categoryId,
    lang,
    paused: false,
    aborted: false,
    items: (items || []).map((term) => ({
      term,
      categoryId,
      status: 'waiting',
      attempts: 0,
      error: null,
      errorKind: null,
      termId: null,
    })),
  };
}

export function jobStats(job) {
  const stats = { total: 0, done: 0, failed: 0, skipped: 0, running: 0, waiting: 0 };
  for (const item of job?.items || []) {
    stats.total += 1;
    if (item.status === 'done' || item.status === 'failed' || item.status === 'skipped' || item.status === 'running') {
      stats[item.status] += 1;
    } else {
      stats.waiting += 1;
    }
  }
  return stats;
}

export function failedList(job) {
  return (job?.items || [])
    .filter((item) => item.status === 'failed')
    .map((item) => {
      const text = String(item.error ?? '').replace(/\s+/g, ' ');
      return `${item.term}\t${item.errorKind || ''}\t${Array.from(text).slice(0, FAILED_TEXT_CHARS).join('')}`;
    })
    .join('\n');
}

const noop = () => {};
const realSleep = (ms) => new Promise((resolve) => globalThis.setTimeout(resolve, ms));

// `err`, when given, is the error record itself: its sentence may say more than its kind.
function failItem(item, kind, err) {
  item.status = 'failed';
  item.errorKind = kind;
  item.error = errText(err || kind);
}

export class JobRunner {
  // `deps` stands in for the chat call, the waits and the clock (tests).
  constructor({ getContext, onUpdate, onPersist, onDelta } = {}, deps = {}) {
    this.getContext = getContext || (() => ({}));
    this.onUpdate = onUpdate || noop;
    this.onPersist = onPersist || noop;
    this.onDelta = onDelta || noop;
    this.streamTerm = deps.streamTerm || defaultStreamTerm;
    this.sleep = deps.sleep || realSleep;
    this.now = deps.now || (() => Date.now());
    this.job = null;
    this.abort = null;
    this.running = false;
    // the job that `resume` asked for while a pass was busy; run once that pass ends
    this.queued = null;
  }

  attach(job) {
    this.job = job || null;
    if (this.job) this.onUpdate(this.job);
  }

  async resume() {
    const job = this.job;
    if (!job) return;
    job.paused = false;
    this.onUpdate(job);
    if (this.running) {
      this.queued = job;
      return;
    }
    await this.drive();
  }

  pause() {
    if (!this.job) return;
    this.job.paused = true;
    this.onUpdate(this.job);
  }

  cancel() {
    if (!this.job) return;
    this.abort?.abort();
    this.job.aborted = true;
    this.job.paused = true;
    this.onUpdate(this.job);
  }

  resetFailed() {
    if (!this.job) return;
    for (const item of this.job.items) {
      if (item.status !== 'failed') continue;
      item.status = 'waiting';
      item.error = null;
      item.errorKind = null;
    }
    this.onUpdate(this.job);
  }

  retryFailed() {
    if (!this.job) return undefined;
    this.job.aborted = false;
    this.resetFailed();
    return this.resume();
  }

  // A job attached while a pass works on another one takes over at the earlier job's next item:
  // the call in flight finishes and its item is reported with its own job, so no finished result
  // is lost, and the earlier job's remaining items are left as they are.
  async drive() {
    this.running = true;
    try {
      let job = this.job;
      while (job) {
        this.queued = null;
        await this.pass(job);
        const next = this.queued;
        if (!next || next !== this.job) break;
        // the same job again only when a retry left items waiting behind the pass
        if (next === job && (next.aborted || next.paused || !next.items.some((i) => i.status === 'waiting'))) break;
        job = next;
      }
    } finally {
      this.running = false;
      this.queued = null;
    }
  }

  async pass(job) {
    for (const item of job.items) {
      if (this.job !== job) return;
      if (job.aborted) break;
      while (job.paused && !job.aborted) {
        await this.sleep(PAUSE_POLL_MS);
        if (this.job !== job) return;
      }
      if (job.aborted) break;
      if (item.status === 'done' || item.status === 'skipped') continue;
      await this.runItem(job, item);
    }
    job.finishedAt = new Date(this.now()).toISOString();
    this.onUpdate(job);
    this.onPersist(job);
  }

  async runItem(job, item) {
    item.status = 'running';
    this.onUpdate(job);
    this.onPersist(job);
    const ctx = this.getContext() || {};
    const category = categoryIn(ctx.categories, item.categoryId);
    for (;;) {
      const ac = new AbortController();
      this.abort = ac;
      try {
        const result = await this.streamTerm({
          term: item.term,
          category,
          lang: ctx.lang,
          config: ctx.config,
          secret: ctx.secret,
          signal: ac.signal,
          onDelta: (raw) => this.onDelta(item, raw),
        });
        item.attempts += 1;
        if (result?.error === ERR.noTemplate) {
          failItem(item, ERR.noTemplate);
        } else {
          item.status = 'done';
          item.error = null;
          item.errorKind = null;
          item.result = result;
        }
        break;
      } catch (e) {
        const err = classifyError(e);
        item.attempts += 1;
        if (BATCH_STOPPING.includes(err.kind)) {
          failItem(item, err.kind, err);
          job.aborted = true;
          break;
        }
        if (TRANSIENT.includes(err.kind) && item.attempts < MAX_ATTEMPTS && !job.aborted && this.job === job) {
          item.errorKind = err.kind;
          item.error = errText(err);
          this.onUpdate(job);
          await this.sleep(BACKOFF[Math.min(item.attempts - 1, BACKOFF.length - 1)]);
          // a cancel or a new job during the wait must not start another call
          if (!job.aborted && this.job === job) continue;
        }
        failItem(item, err.kind, err);
        break;
      } finally {
        if (this.abort === ac) this.abort = null;
      }
    }
    this.onUpdate(job);
    // a job that is no longer attached is reported so its result is used, but never stored over
    // the attached one
    if (this.job === job) this.onPersist(job);
  }
}
