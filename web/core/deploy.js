// Deployment settings of the UI layer. These are the documented defaults; a build that sets the
// matching VORLEN_* cache variable replaces the value in the embedded copy of this module.
// Keep one `export const NAME = value;` per setting so the build can substitute it line by line.

// Primary relay (built-in free tier), path "/v1".
export const RELAY_URL = 'https://relay.vorlen.app/v1';

// Tried in order when the primary relay is unreachable.
export const RELAY_FALLBACKS = ['https://vorlen-relay.pages.dev/v1'];

// MiniMax's OpenAI-compatible base, the default for the user's own key.
export const PROVIDER_BASE_URL = 'https://api.minimaxi.com/v1';

// Shared domain of the edge platform that hosts the fallback relay; a stored primary relay on
// this domain is replaced by RELAY_URL at load, since it cannot be reached where the program runs.
export const EDGE_DOMAIN = 'pages.dev';

// Provider chips of the settings drawer: label, provider, documented OpenAI-compatible base.
// Model servers on this computer (a loopback base, no key) carry the commands that start them
// and that give them a model, for the drawer's sentence when they are down or empty.
export const PROVIDER_PRESETS = [
  { label: 'MiniMax', provider: 'MiniMax', baseUrl: 'https://api.minimaxi.com/v1' },
  { label: 'DeepSeek', provider: 'DeepSeek', baseUrl: 'https://api.deepseek.com/v1' },
  {
    label: '通义千问',
    provider: 'Alibaba Cloud DashScope',
    baseUrl: 'https://dashscope.aliyuncs.com/compatible-mode/v1',
  },
  { label: '硅基流动', provider: 'SiliconFlow', baseUrl: 'https://api.siliconflow.cn/v1' },
  { label: 'OpenAI', provider: 'OpenAI', baseUrl: 'https://api.openai.com/v1' },
  { label: 'OpenRouter', provider: 'OpenRouter', baseUrl: 'https://openrouter.ai/api/v1' },
  {
    label: 'Ollama',
    provider: 'Ollama',
    baseUrl: 'http://127.0.0.1:11434/v1',
    start: 'ollama serve',
    pull: 'ollama pull qwen3',
  },
  {
    label: 'llama.cpp',
    provider: 'llama.cpp server',
    baseUrl: 'http://127.0.0.1:8080/v1',
    start: 'llama-server -m model.gguf --port 8080',
    pull: 'llama-server -m model.gguf --port 8080',
  },
  {
    label: 'LM Studio',
    provider: 'LM Studio',
    baseUrl: 'http://127.0.0.1:1234/v1',
    start: 'lms server start',
    pull: 'lms get qwen3',
  },
];
