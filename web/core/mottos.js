// The motto of the day on the home page: one list, one motto per calendar day, cycling through all eight.

export const MOTTOS = [
  { zh: '知识不喧哗，但它复利。', en: 'Knowledge is quiet. It compounds.' },
  { zh: '记忆会溜走，笔记不会。', en: "Memory fades. Notes don't." },
  { zh: '一根枝条不成巢，一根一根就成了。', en: 'One twig is not a nest. Keep adding.' },
  { zh: '比昨天多懂一点，就够了。', en: "A little more than yesterday — that's enough." },
  { zh: '好奇心是唯一不会贬值的资产。', en: 'Curiosity is the one asset that never depreciates.' },
  { zh: '不用感动自己，攒着就行。', en: 'No need to feel inspired. Just keep collecting.' },
  { zh: '你花在理解上的时间，从不亏本。', en: 'Time spent understanding never goes to waste.' },
  { zh: '所有的从容，都是提前准备过的。', en: 'Composure is just preparation, in advance.' },
];

// Day of the year (1 January is 1), counted on the local calendar; counting elapsed milliseconds
// instead would slip a day for an hour after a daylight-saving change.
export function dayOfYear(date = new Date()) {
  const y = date.getFullYear();
  return Math.round((Date.UTC(y, date.getMonth(), date.getDate()) - Date.UTC(y - 1, 11, 31)) / 86400000);
}

export function mottoOfDay(date = new Date()) {
  return MOTTOS[dayOfYear(date) % MOTTOS.length];
}
