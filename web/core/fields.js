// Section headings as models write them, mapped to canonical field keys and their labels.
import { t } from './i18n.js';

const HEADINGS = {
  fDef: ['定义', 'Definition'],
  fPlain: [
    '通俗解释',
    'Plain explanation',
    "Layperson's Explanation",
    'Plain Language Explanation',
    'Simple explanation',
    'In plain terms',
  ],
  fExample: ['案例', '示例', 'Example'],
  fUse: ['适用场景', '应用场景', 'When to use', 'Applicable Scenarios', 'Use cases', 'Scenarios'],
  fFull: ['全称', 'Full form'],
  fZh: ['中文名称', 'Chinese name'],
  fEco: ['所属生态', 'Ecosystem'],
  fFeatures: ['核心特性', 'Key features', 'Core Features', 'Main features'],
  fCompany: ['公司或团队', 'Company or team'],
  fSummary: ['简介', 'Summary'],
  fContrib: ['主要贡献', 'Key contributions'],
  fWork: ['代表作', 'Notable work'],
  fImpact: ['影响', 'Impact'],
  fLinks: ['相关资源', 'Links'],
  fIpa: ['音标', 'Pronunciation'],
  fPos: ['词性', 'Part of speech'],
  fMeaning: ['释义', 'Meaning'],
  fExamples: ['例句', 'Examples'],
  fColloc: ['短语', 'Collocations'],
  fConfused: ['易混淆', '容易混淆', '容易混淆的概念', 'Easily confused', 'Commonly confused', 'Related concepts'],
  fDetails: ['详细说明', 'Details'],
};

export const FIELD_MAP = Object.freeze(
  Object.fromEntries(Object.entries(HEADINGS).flatMap(([key, hs]) => hs.map((h) => [h, key]))),
);

const LOWER_INDEX = new Map(Object.entries(FIELD_MAP).map(([h, key]) => [h.toLowerCase(), key]));

export function fieldKeyOf(heading) {
  const h = (heading == null ? '' : String(heading)).trim();
  if (Object.hasOwn(FIELD_MAP, h)) return FIELD_MAP[h];
  return LOWER_INDEX.get(h.toLowerCase()) ?? null;
}

export function fieldLabel(heading) {
  const key = fieldKeyOf(heading);
  return key ? t(key) : heading;
}
