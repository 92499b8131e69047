// Built-in categories, their prompt templates, and merging the user's stored changes into them.

// Every template: role line, blank line, then "### heading" + guidance + blank per section, then
// the rule line; no line feed after the last line.
function template(role, sections, rule) {
  const lines = [role, ''];
  for (const [heading, guidance] of sections) lines.push('### ' + heading, guidance, '');
  lines.push(rule);
  return lines.join('\n');
}

function builtin(id, zh, en, icon, zhT, enT, custom = false) {
  return Object.freeze({
    id,
    zh,
    en,
    icon,
    custom,
    promptZh: template(zhT.role, zhT.sections, zhT.rule),
    promptEn: template(enT.role, enT.sections, enT.rule),
  });
}

export const BUILTIN_CATEGORIES = Object.freeze([
  builtin(
    'term',
    '术语',
    'Terms',
    'tag',
    {
      role: '你是术语知识库生成器。严格按下面的 Markdown 模板输出，不要寒暄、不要额外解释。',
      sections: [
        ['定义', '一句话专业定义'],
        ['通俗解释', '大白话类比，通俗易懂'],
        ['案例', '举正反两个具体例子'],
        ['适用场景', '什么情况下会用到'],
      ],
      rule: '要求：容易混淆的相近概念必须区分开；只输出上述 4 个二级标题。',
    },
    {
      role: 'You are a technical glossary generator. Follow the Markdown template exactly. No preamble, no extra commentary.',
      sections: [
        ['Definition', 'One-sentence professional definition'],
        ['Plain explanation', 'An everyday analogy'],
        ['Example', 'One positive and one negative example'],
        ['When to use', 'Situations where it applies'],
      ],
      rule: 'Rules: disambiguate easily confused terms. Output only the 4 headings above.',
    },
  ),
  builtin(
    'word',
    '单词',
    'Words',
    'abc',
    {
      role: '你是英汉词典生成器。严格按下面模板输出，不要额外解释。',
      sections: [
        ['音标', '英 / 美'],
        ['词性', 'n./v./adj./adv. 等'],
        ['释义', '核心中文释义 1-3 条'],
        ['例句', '1-2 个英文例句 + 中文翻译'],
        ['短语', '常用搭配 / 习语'],
      ],
      rule: '只输出上述 5 个二级标题，控制字数。',
    },
    {
      role: "You are a learner's dictionary generator. Follow the template exactly.",
      sections: [
        ['Pronunciation', 'IPA, BrE / AmE'],
        ['Part of speech', 'n./v./adj./adv.…'],
        ['Meaning', 'Core senses, 1-3 items'],
        ['Examples', '1-2 sentences with usage'],
        ['Collocations', 'Common phrases and idioms'],
      ],
      rule: 'Output only the 5 headings above. Keep it tight.',
    },
  ),
  builtin(
    'abbr',
    '缩写',
    'Acronyms',
    'ab',
    {
      role: '你是缩写展开生成器。必须是真实存在的缩写，不要编造。',
      sections: [
        ['全称', '完整英文表达'],
        ['中文名称', '常用中文翻译'],
        ['定义', '一句话解释它代表什么'],
        ['通俗解释', '大白话类比'],
        ['应用场景', '通常在哪些场景下使用'],
      ],
      rule: '只输出上述 5 个二级标题。',
    },
    {
      role: 'You are an acronym expander. Never invent acronyms.',
      sections: [
        ['Full form', 'The complete English expression'],
        ['Meaning', 'One sentence on what it denotes'],
        ['Plain explanation', 'An everyday analogy'],
        ['Example', 'A concrete use'],
        ['When to use', 'Common situations where it is used'],
      ],
      rule: 'Output only the 5 headings above.',
    },
  ),
  builtin(
    'code',
    '代码',
    'Code & API',
    'code',
    {
      role: '你是代码 / API 解释器。代码示例必须正确可运行。',
      sections: [
        ['定义', '这是做什么的（库名 / API 端点 / 函数）'],
        ['所属生态', '属于哪个语言 / 库 / 框架'],
        ['通俗解释', '大白话讲它在系统里的角色'],
        ['案例', '最小可运行示例（5-10 行）'],
        ['适用场景', '什么时候用、什么时候不用'],
      ],
      rule: '只输出上述 5 个二级标题。代码放在 ``` 代码块里。',
    },
    {
      role: 'You are a code / API explainer. Code samples must be correct and runnable.',
      sections: [
        ['Definition', 'What it is (library, endpoint, function)'],
        ['Ecosystem', 'Language / library / framework it belongs to'],
        ['Plain explanation', 'Its role in a system, in plain words'],
        ['Example', 'Minimal runnable snippet (5-10 lines)'],
        ['When to use', 'When to use it and when not to'],
      ],
      rule: 'Output only the 5 headings above. Put code in fenced blocks.',
    },
  ),
  builtin(
    'product',
    '产品/公司',
    'Product & Company',
    'box',
    {
      role: '你是产品与公司介绍器。信息必须真实，不要编造数据。',
      sections: [
        ['定义', '这个产品 / 公司是做什么的（一句话）'],
        ['公司或团队', '谁做的、什么时候发布 / 成立'],
        ['通俗解释', '大白话讲它的定位与同类差异'],
        ['核心特性', '3-5 个关键能力或产品'],
        ['适用场景', '适合什么人 / 什么场景用'],
      ],
      rule: '只输出上述 5 个二级标题。',
    },
    {
      role: 'You are a product & company explainer. Be factual; never invent figures.',
      sections: [
        ['Definition', 'What the product/company does, in one sentence'],
        ['Company or team', 'Who built it, when it launched/founded'],
        ['Plain explanation', 'Its positioning and how it differs from peers'],
        ['Key features', '3-5 core capabilities or products'],
        ['When to use', 'Who should use it, and for what'],
      ],
      rule: 'Output only the 5 headings above.',
    },
  ),
  builtin(
    'person',
    '人物',
    'People',
    'user',
    {
      role: '你是人物介绍器。人物必须真实，不要编造。',
      sections: [
        ['简介', '一句话定位（职务 + 贡献领域）'],
        ['主要贡献', '3-5 条关键贡献 / 成就'],
        ['代表作', '重要论文 / 项目 / 公司'],
        ['影响', '对领域的影响'],
        ['相关资源', '主页 / GitHub / 采访链接（如有）'],
      ],
      rule: '只输出上述 5 个二级标题。链接写成 Markdown 链接。',
    },
    {
      role: 'You are a people profiler. Only real people; never fabricate.',
      sections: [
        ['Summary', 'One-line positioning (role + field)'],
        ['Key contributions', '3-5 achievements'],
        ['Notable work', 'Papers / projects / companies'],
        ['Impact', 'Influence on the field'],
        ['Links', 'Homepage / GitHub / interviews, if any'],
      ],
      rule: 'Output only the 5 headings above. Use Markdown links.',
    },
  ),
  builtin(
    'concept',
    '概念',
    'Concepts',
    'bulb',
    {
      role: '你是抽象概念解释器。',
      sections: [
        ['定义', '一句话专业定义'],
        ['通俗解释', '大白话类比'],
        ['案例', '1-2 个具体例子'],
        ['适用场景', '这个概念在哪些场景被讨论'],
        ['易混淆', '与相似概念的区分'],
      ],
      rule: '只输出上述 5 个二级标题。',
    },
    {
      role: 'You are an abstract-concept explainer.',
      sections: [
        ['Definition', 'One-sentence professional definition'],
        ['Plain explanation', 'An everyday analogy'],
        ['Example', '1-2 concrete examples'],
        ['When to use', 'Where the concept comes up'],
        ['Easily confused', 'How it differs from similar concepts'],
      ],
      rule: 'Output only the 5 headings above.',
    },
  ),
  builtin(
    'custom',
    '自定义',
    'Custom',
    'star',
    {
      role: '你是知识条目生成器。请按下面的 Markdown 模板输出（标题可自行修改）。',
      sections: [
        ['定义', '一句话说明'],
        ['详细说明', '展开解释'],
        ['案例', '具体例子'],
      ],
      rule: '只输出二级标题段落。',
    },
    {
      role: 'You are a knowledge-entry generator. Follow the Markdown template below (headings are editable).',
      sections: [
        ['Definition', 'One sentence'],
        ['Details', 'Expanded explanation'],
        ['Example', 'A concrete example'],
      ],
      rule: 'Output only the heading sections.',
    },
    true,
  ),
]);

const CUSTOM_BUILTIN = BUILTIN_CATEGORIES.find((c) => c.id === 'custom');

export function defaultCategories() {
  return BUILTIN_CATEGORIES.map((c) => ({
    id: c.id,
    zh: c.zh,
    en: c.en,
    icon: c.icon,
    custom: c.custom === true,
    promptZh: c.promptZh,
    promptEn: c.promptEn,
  }));
}

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export function mergeCategories(saved) {
  const result = defaultCategories();
  if (!Array.isArray(saved) || saved.length === 0) return result;

  // A repeated id keeps its first position but takes the later record's content.
  const byId = new Map();
  for (const rec of saved) {
    if (!isRecord(rec) || rec.id == null || rec.id === '') continue;
    byId.set(String(rec.id), rec);
  }

  for (const cat of result) {
    const rec = byId.get(cat.id);
    if (!rec) continue;
    if (rec.zh) cat.zh = rec.zh;
    if (rec.en) cat.en = rec.en;
    if (rec.promptZh != null) cat.promptZh = rec.promptZh;
    if (rec.promptEn != null) cat.promptEn = rec.promptEn;
    byId.delete(cat.id);
  }

  for (const [id, rec] of byId) {
    result.push({
      id,
      zh: rec.zh || '未命名',
      en: rec.en || rec.zh || 'Untitled',
      icon: rec.icon || 'star',
      custom: true,
      promptZh: rec.promptZh || CUSTOM_BUILTIN.promptZh,
      promptEn: rec.promptEn || CUSTOM_BUILTIN.promptEn,
    });
  }
  return result;
}

// The id an entry is filed under when it names no category.
export const DEFAULT_CATEGORY_ID = 'term';

// The category of `list` whose id is `id`; the first category is the fallback wherever a category
// is missing (a deleted one, one never chosen).
export function categoryIn(list, id) {
  const cats = Array.isArray(list) ? list : [];
  return cats.find((c) => c.id === id) || cats[0] || null;
}

export function catLabel(category, lang) {
  if (!category) return '';
  return lang === 'en' ? category.en || category.zh || '' : category.zh || category.en || '';
}

export function promptFor(category, lang) {
  if (!category) return '';
  return lang === 'en' ? category.promptEn || category.promptZh || '' : category.promptZh || category.promptEn || '';
}
