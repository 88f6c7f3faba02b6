// The one formatter for the TypeScript, Svelte and scripts in web/ and
// tests/servers/. Prettier and its Svelte plugin are installed in web/ (its
// locked dev dependencies); tests/servers/ use that same install, so the
// plugin is named by path from here rather than looked up by package name.
//
// `npm run format` in web/ applies it, `npm run format:check` checks it.
//
// The options keep each tree's existing style: web/ is tab-indented with
// single quotes and no trailing commas, tests/servers/ uses Prettier's
// defaults (two spaces, double quotes, trailing commas); one style for both
// would rewrite every line of tests/servers/. The line width is the one that
// changed the fewest lines of both trees when measured: 180 columns changes
// about 1900 lines, 160 about 2000, 140 about 2450, 100 about 7100, 200
// about 2000. Trailing commas, avoided arrow parentheses, bracketSameLine and
// htmlWhitespaceSensitivity "ignore" each changed more lines in web/.
import { fileURLToPath } from 'node:url';

/** @type {import('prettier').Config} */
export default {
  plugins: [fileURLToPath(new URL('./web/node_modules/prettier-plugin-svelte/plugin.js', import.meta.url))],
  printWidth: 180,
  overrides: [
    {
      files: 'web/**',
      options: { useTabs: true, singleQuote: true, trailingComma: 'none' }
    }
  ]
};
