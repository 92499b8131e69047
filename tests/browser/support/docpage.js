// The web folder served for the document-reading tests and benchmarks, with a bare reader page, plus
// the two PDF.js files the page loads from vendor/ (copied from node_modules as the build does).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import { FLAGS } from './browser.js';
import { serveWeb } from '../../support/web-server.js';

// A bare page that exposes the document reader, so PDF.js is exercised exactly as the app loads it.
export const DOCREAD_PAGE = '<!doctype html><meta charset="utf-8"><title>docread</title>'
  + '<script type="module">import * as d from "./core/docread.js"; import { addScript } from "./ui/script.js"; d.usePdfScript(addScript); window.docread = d; window.docreadReady = true;</script>';

// The review scheduler the page loads from vendor/, copied as the build does.
export function ensureFsrsVendor(root) {
  const src = path.join(root, 'node_modules', 'ts-fsrs', 'dist', 'index.umd.js');
  const dst = path.join(root, 'web', 'vendor', 'ts-fsrs.js');
  fs.mkdirSync(path.dirname(dst), { recursive: true });
  if (!fs.existsSync(dst) || fs.statSync(dst).size !== fs.statSync(src).size) fs.copyFileSync(src, dst);
}

export function ensurePdfVendor(root) {
  const from = path.join(root, 'node_modules', 'pdfjs-dist', 'build');
  const to = path.join(root, 'web', 'vendor');
  fs.mkdirSync(to, { recursive: true });
  for (const name of ['pdf.min.js', 'pdf.worker.min.js']) {
    const src = path.join(from, name);
    const dst = path.join(to, name);
    if (!fs.existsSync(dst) || fs.statSync(dst).size !== fs.statSync(src).size) fs.copyFileSync(src, dst);
  }
}

// The web folder `dir` served with the bare reader page; extra: a map of URL path to body (text or
// bytes) served before the files; a null body answers 404.
export function serveStatic(dir, extra = {}) {
  return serveWeb({ root: dir, routes: { '/tests-docread.html': DOCREAD_PAGE, ...extra } });
}

export { FLAGS as CHROMIUM_ARGS } from './browser.js';

// For a test file: serves web/ (with `extra` routes, PDF.js in vendor/ when `pdf` is set, the
// review scheduler when `fsrs` is) and launches Chromium before its tests, and stops both after
// them. The returned record holds `server` and `browser` once the tests run.
export function servedWeb({ extra = {}, pdf = false, fsrs = false } = {}) {
  const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
  const run = { root, server: null, browser: null };
  before(async () => {
    if (pdf) ensurePdfVendor(root);
    if (fsrs) ensureFsrsVendor(root);
    run.server = await serveStatic(path.join(root, 'web'), extra);
    run.browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: FLAGS });
  });
  after(async () => {
    await run.browser?.close();
    await run.server?.close();
  });
  return run;
}

// Opens the real page (index.html, main.js) in a fresh context with the given stored data, the way
// the program finds it in local storage without the shell. Only loopback addresses are reachable.
// seed: { config, ui, terms, articles, job }; options: viewport, timezoneId, locale, reducedMotion,
// now (a fixed clock) or install (a controllable clock starting then), initScript (run before the
// page's own scripts).
export async function openApp(browser, origin, seed = {}, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1280, height: 820 },
    timezoneId: options.timezoneId,
    locale: options.locale || 'en-US',
    reducedMotion: options.reducedMotion || 'no-preference',
  });
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort());
  const items = {
    glossary_config_v1: { language: 'en', relayFallbacks: [], ...seed.config },
    glossary_ui_v1: { seenSetup: true, ...seed.ui },
  };
  if (seed.terms) items.glossary_terms_v1 = seed.terms;
  if (seed.articles) items.glossary_articles_v1 = seed.articles;
  if (seed.job) items.glossary_job_v1 = seed.job;
  if (seed.review) items.glossary_review_v1 = seed.review;
  await context.addInitScript((entries) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    localStorage.clear();
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, JSON.stringify(v));
  }, items);
  if (options.initScript) await context.addInitScript(options.initScript);
  const page = await context.newPage();
  if (options.now) await page.clock.setFixedTime(options.now);
  if (options.install) await page.clock.install({ time: options.install });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) errors.push(m.text()); });
  await page.goto(`${origin}/index.html`);
  await page.waitForFunction(() => document.getElementById('brand-slogan')?.textContent.trim() !== '');
  return { context, page, errors };
}

export function artifactPath(name) {
  const dir = process.env.VORLEN_ARTIFACTS;
  if (!dir) return null;
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}
