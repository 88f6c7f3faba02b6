// The bundle texts compiled into the front end, in their listing order. The
// built-ins are complete bundles like any other, validated and run in the
// same sandboxed frames with the same limits: they hold no special powers.
import reactionsSource from './builtin/reactions.js?raw';
import timerSource from './builtin/timer.js?raw';

const reactions = {
	manifestVersion: 1,
	id: 'tavix.reactions',
	name: 'Reactions',
	version: '1.0.0',
	description: 'React with an emoji that floats up over the meeting for everyone.',
	apiVersion: 1,
	minHostVersion: '0.9.7',
	scope: 'meeting',
	entry: 'plugin.js',
	permissions: ['meeting:read', 'data:publish', 'ui:toolbar-button', 'ui:popover', 'ui:overlay'],
	contributes: {
		surfaces: { overlay: { id: 'fx' }, popover: { id: 'picker', width: 296, height: 64 } },
		toolbarButtons: [{ id: 'react', label: 'React', icon: 'smile', opens: 'popover:picker' }]
	},
	native: null
};

const timer = {
	manifestVersion: 1,
	id: 'tavix.timer',
	name: 'Timer',
	version: '1.0.0',
	description: 'Start a countdown with /timer. Everyone in the meeting sees when it starts and when time is up.',
	apiVersion: 1,
	minHostVersion: '0.9.29',
	scope: 'meeting',
	entry: 'plugin.js',
	permissions: ['chat:commands', 'chat:post'],
	contributes: {
		chatCommands: [{ name: 'timer', description: 'Start a countdown everyone can see', usage: '5m [label] | list | cancel' }]
	},
	native: null
};

const bundle = (manifest: object, source: string) => JSON.stringify({ manifest, files: { 'plugin.js': source } });

export const builtinBundles: readonly string[] = [bundle(reactions, reactionsSource), bundle(timer, timerSource)];
