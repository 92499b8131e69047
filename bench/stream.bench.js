// Reading a streamed chat answer: streamTerm over a 1 MB Server-Sent Events body delivered in
// pieces of 1 byte to 64 KB, against a plain streaming TextDecoder pass over the same pieces of
// the same bytes, in the same run. Prints total time, time per delta and the ratio, at two stream
// lengths, so that a ratio growing with the length shows up. A second baseline, decoding plus one
// JSON.parse per data line (the least any reader of this format must do), shows how much of the
// gap is the format itself.
// Run: node bench/stream.bench.js
import { streamTerm } from '../web/llm/client.js';
import { setPlatform } from '../web/llm/platform.js';

const KB = 1024;
const MB = 1024 * KB;
const CHUNK_SIZES = [1, 16, 256, 4 * KB, 64 * KB];
const LENGTHS = [256 * KB, 1 * MB];
const RUNS = 5;

const PIECES = ['检索增强生成', ' retrieval ', '把文档切块', 'embeddings → ', '向量库', ' top-k ', '重排序', '🙂', '\n'];

function sseBytes(size) {
  const lines = [];
  let bytes = 0;
  let deltas = 0;
  for (let i = 0; bytes < size; i++) {
    const content = PIECES[i % PIECES.length] + PIECES[(i * 7 + 3) % PIECES.length];
    const line = `data: ${JSON.stringify({ id: 'c', choices: [{ index: 0, delta: { content } }] })}\n\n`;
    lines.push(line);
    bytes += Buffer.byteLength(line);
    deltas += 1;
  }
  lines.push(`data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 1, completion_tokens: deltas, total_tokens: deltas + 1 } })}\n\n`);
  lines.push('data: [DONE]\n\n');
  return { bytes: new Uint8Array(Buffer.from(lines.join(''), 'utf8')), deltas };
}

// The network's pieces, made lazily so both sides pay the same for them.
function bodyOf(bytes, chunk) {
  let at = 0;
  return new ReadableStream({
    pull(controller) {
      if (at >= bytes.length) {
        controller.close();
        return;
      }
      controller.enqueue(bytes.subarray(at, at + chunk));
      at += chunk;
    },
  }, { highWaterMark: 0 });
}

async function plainDecode(bytes, chunk) {
  const reader = bodyOf(bytes, chunk).getReader();
  const decoder = new TextDecoder('utf-8');
  let chars = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chars += decoder.decode(value, { stream: true }).length;
  }
  return chars;
}

async function decodeAndParse(bytes, chunk) {
  const reader = bodyOf(bytes, chunk).getReader();
  const decoder = new TextDecoder('utf-8');
  let text = '';
  let parsed = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    text += decoder.decode(value, { stream: true });
  }
  for (const line of text.split('\n')) {
    if (line.startsWith('data: {')) parsed += JSON.parse(line.slice(6)) ? 1 : 0;
  }
  return parsed;
}

async function viaStreamTerm(bytes, chunk) {
  const restore = setPlatform({ fetch: async () => new Response(bodyOf(bytes, chunk), { status: 200 }) });
  try {
    let deltas = 0;
    const res = await streamTerm({
      messages: [],
      config: { keyMode: 'persist', apiBaseUrl: 'https://bench.invalid/v1' },
      secret: 'k',
      onDelta: () => { deltas += 1; },
    });
    return { deltas, chars: res.raw.length };
  } finally {
    restore();
  }
}

// Runs the paths in turn, round after round, so load from elsewhere hits them alike; keeps each
// path's fastest time. Time is this process's CPU time, which other work on a shared machine
// disturbs far less than the wall clock.
async function fastest(paths, runs) {
  const best = paths.map(() => Infinity);
  const outs = [];
  for (let r = 0; r < runs; r++) {
    for (let i = 0; i < paths.length; i++) {
      const t0 = process.cpuUsage();
      outs[i] = await paths[i]();
      const used = process.cpuUsage(t0);
      best[i] = Math.min(best[i], (used.user + used.system) / 1000);
    }
  }
  return best.map((ms, i) => ({ ms, out: outs[i] }));
}

const fmt = (n, d = 1) => n.toFixed(d).padStart(9);
const sizeText = (n) => (n >= MB ? `${n / MB} MB` : n >= KB ? `${n / KB} KB` : `${n} B`);

const streams = new Map(LENGTHS.map((n) => [n, sseBytes(n)]));
// warm every path up first, so the shorter stream is not the one that pays for compilation
for (const chunk of [256, 4 * KB, 64 * KB]) {
  await viaStreamTerm(streams.get(LENGTHS[0]).bytes, chunk);
  await plainDecode(streams.get(LENGTHS[0]).bytes, chunk);
  await decodeAndParse(streams.get(LENGTHS[0]).bytes, chunk);
}

console.log('stream   chunk   deltas   streamTerm ms   per delta µs   TextDecoder ms   ratio   decode+parse ms   ratio');
const ratios = new Map();
for (const chunk of CHUNK_SIZES) {
  for (const length of LENGTHS) {
    const { bytes, deltas } = streams.get(length);
    // byte-sized pieces take seconds per run; the fast cases get more runs to beat the noise
    const runs = chunk === 1 ? 2 : chunk < 256 ? RUNS : 3 * RUNS;
    const [mine, base, parse] = await fastest([
      () => viaStreamTerm(bytes, chunk),
      () => plainDecode(bytes, chunk),
      () => decodeAndParse(bytes, chunk),
    ], runs);
    if (mine.out.deltas !== deltas) throw new Error(`expected ${deltas} deltas, got ${mine.out.deltas}`);
    const ratio = mine.ms / base.ms;
    ratios.set(`${chunk}/${length}`, ratio);
    console.log(`${sizeText(length).padStart(6)} ${sizeText(chunk).padStart(7)} ${String(deltas).padStart(8)} ` +
      `${fmt(mine.ms)}       ${fmt((mine.ms * 1000) / deltas, 2)}      ${fmt(base.ms)}  ${ratio.toFixed(2).padStart(6)}   ${fmt(parse.ms)}      ${(mine.ms / parse.ms).toFixed(2).padStart(6)}`);
  }
}
console.log('\nratio at 1 MB / ratio at 256 KB (about 1 means it does not grow with the length):');
for (const chunk of CHUNK_SIZES) {
  const growth = ratios.get(`${chunk}/${1 * MB}`) / ratios.get(`${chunk}/${256 * KB}`);
  console.log(`  chunk ${sizeText(chunk).padStart(6)}: ${growth.toFixed(2)}`);
}
