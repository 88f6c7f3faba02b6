// ESLint for the front end: the recommended rules for JavaScript, TypeScript
// and Svelte components. Formatting is Prettier's; types are tsc's and
// svelte-check's.
import js from '@eslint/js';
import { defineConfig } from 'eslint/config';
import svelte from 'eslint-plugin-svelte';
import globals from 'globals';
import ts from 'typescript-eslint';
import svelteConfig from './svelte.config.js';

export default defineConfig(
	{ ignores: ['.svelte-kit/', 'build/', 'node_modules/', 'test-results/'] },
	js.configs.recommended,
	ts.configs.recommended,
	svelte.configs.recommended,
	{
		languageOptions: { globals: { ...globals.browser, ...globals.node } },
		rules: {
			// A leading underscore marks a parameter or binding kept for its
			// place (a transition's node, a rest sibling left out).
			'@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_', caughtErrorsIgnorePattern: '^_', ignoreRestSiblings: true }],
			// Routes are computed at run time (a room's meeting route, the
			// launch route) and the site is served with relative paths and no
			// base, so resolve() would change nothing; links outside our origin
			// open through the shell.
			'svelte/no-navigation-without-resolve': 'off',
			// Prettier writes {' '} where a line break would otherwise eat the
			// space between two inline elements.
			'svelte/no-useless-mustaches': 'off'
		}
	},
	{
		// Tests read decoded messages and recorded calls loosely.
		files: ['tests/**'],
		rules: { '@typescript-eslint/no-explicit-any': 'off' }
	},
	{
		files: ['**/*.svelte', '**/*.svelte.ts', '**/*.svelte.js'],
		languageOptions: { parserOptions: { extraFileExtensions: ['.svelte'], parser: ts.parser, svelteConfig } }
	}
);
