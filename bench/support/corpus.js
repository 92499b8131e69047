// Deterministic glossaries and card texts for the linker benchmarks (mixed CJK and Latin).
import { rng } from './rng.js';
const CJK = '工程解耦向量检索模型推理缓存索引分布式一致性协议调度编译器优化数据库事务隔离并发锁';
const LATIN = 'abcdefghijklmnopqrstuvwxyz';

export function corpus(seed = 7) {
  const r = rng(seed);
  const pickFrom = (s, n) => Array.from({ length: n }, () => s[Math.floor(r() * s.length)]).join('');
  return {
    glossary(size) {
      const terms = [];
      for (let i = 0; i < size; i++) {
        const kind = r();
        const term = kind < 0.45 ? pickFrom(CJK, 2 + Math.floor(r() * 4))
          : kind < 0.85 ? pickFrom(LATIN, 3 + Math.floor(r() * 8))
            : pickFrom(LATIN, 2 + Math.floor(r() * 3)).toUpperCase() + pickFrom(CJK, 2);
        terms.push({ id: `id${i}`, term });
      }
      return terms;
    },
    card(terms, length) {
      let s = '';
      while (s.length < length) {
        const x = r();
        s += x < 0.15 ? terms[Math.floor(r() * terms.length)].term : x < 0.6 ? pickFrom(CJK, 6) : ` ${pickFrom(LATIN, 5)} `;
        if (r() < 0.05) s += '。\n';
      }
      return s.slice(0, length);
    },
  };
}
