// Model access for the rest of the page: route choice, the streaming call, prompts and parsing,
// translation, extraction and the relay's services. Each concern lives in its own module.
export { ERR, LLMError, classifyError, classifyStatus } from './errors.js';
export { buildMessages, stripThinking, hideLiveThinking, cleanStream, parseSections } from './prompts.js';
export {
  useRelay,
  endpoint,
  chatUrl,
  hostOf,
  relayCandidates,
  relayAddress,
  probeBase,
  pickReachableRelay,
  relayPick,
  PLACEHOLDER_RE,
  isLoopbackUrl,
  needsKey,
} from './route.js';
export { streamTerm, CALL_LIMIT_MS } from './stream.js';
export { keyProblem } from './key.js';
export {
  buildTranslateMessages,
  translateFields,
  buildExtractMessages,
  parseExtracted,
  extractTerms,
  fetchArticle,
  fetchUsage,
  isAccurateUsage,
  MAX_ARTICLE_CHARS,
} from './tasks.js';
