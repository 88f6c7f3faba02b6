import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';
import { openFixture, startPluginFixture } from './plugin-fixture.mjs';

// Plug-ins in real sandboxed frames of Debian's Chromium, under the meeting
// page's own content policy, talking to the broker through envelopes.
let fixture;
let browser;
before(async () => {
	fixture = await startPluginFixture();
	browser = await launchBrowser();
});
after(async () => {
	await browser?.close();
	await fixture?.close();
});

// The page side of each case: a broker over an adapter that records what the
// plug-ins asked for, and frames made and attached as the host makes them.
function installHost() {
	const record =
		(name) =>
		async (...args) => {
			window.calls.push([name, ...args.slice(1)]);
		};
	window.calls = [];
	window.frameEvents = [];
	window.posts = [];
	window.addEventListener('message', (e) => {
		if (!window.broker.handleMessage(e)) window.posts.push(e.data);
	});
	const self = { identity: 'ann', name: 'Ann', isLocal: true, speaking: false, micMuted: false };
	window.broker = window.tavixPlugins.createPluginBroker({
		hostVersion: '0.9.38',
		warn: (m) => window.calls.push(['warn', m]),
		adapter: {
			meeting: () => ({ self, participants: [self], room: { label: 'Standup', phase: 'connected' } }),
			stateSnapshot: () => ({ bob: 1 }),
			publishData: async (_p, m) => {
				window.calls.push(['publish', { ...m, payload: Array.from(m.payload) }]);
			},
			setState: record('setState'),
			storage: { get: async () => undefined, set: record('set'), delete: record('delete'), keys: async () => [] },
			ui: { setButton: record('setButton'), openSurface: record('open'), closeSurface: record('close'), toast: record('toast') },
			fetch: async () => ({ status: 200, headers: {}, body: '' }),
			clipboardWriteText: record('clipboard'),
			log: (_id, level, args) => window.calls.push(['log', level, ...args]),
			onFrameEvent: (id, event, payload) => window.frameEvents.push([id, event, payload])
		}
	});
	window.plugin = (permissions, contributes = {}) => ({
		manifest: {
			manifestVersion: 1,
			id: 'acme.board',
			version: '1.2.0',
			name: 'Board',
			description: '',
			apiVersion: 1,
			minHostVersion: '0.9.0',
			scope: 'meeting',
			entry: 'main.js',
			permissions,
			contributes
		},
		granted: permissions,
		source: 'registry'
	});
	// Makes the frame and waits for its document, without attaching it yet.
	window.makeFrame = (p, entry, surface = null) =>
		new Promise((ok) => {
			const frame = window.tavixPlugins.createPluginFrame(document, { pluginId: p.manifest.id, pluginName: p.manifest.name, entrySource: entry, surface });
			frame.addEventListener('load', () => ok(frame), { once: true });
			document.getElementById('frames').append(frame);
		});
}

async function open() {
	const page = await openFixture(browser, fixture.origin);
	await page.evaluate(installHost);
	return page;
}

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 20000 });
const calls = (page) => page.evaluate(() => window.calls);

const escapingEntry = String.raw`
const inside = "</script><script>parent.postMessage('escaped-out', '*')</SCRIPT> <!-- no comment";
const definition = {
	activate(api) {
		api.data.publish('moves', { inside, n: 1 });
		api.data.publish(undefined, new Uint8Array([0, 255, 7]), { reliable: false, to: ['bob'] });
		const reach = [];
		try { reach.push(String(parent.document.title)); } catch { reach.push('no parent document'); }
		try { reach.push(String(localStorage.length)); } catch { reach.push('no storage'); }
		reach.push(typeof window.qt);
		try { reach.push(typeof parent.qt); } catch { reach.push('no parent qt'); }
		api.log.info(reach.join(','), { a: 1 });
	}
};
export default globalThis.__tavixRegister ? __tavixRegister(definition) : definition;
`;

describe('plug-in frames', () => {
	it('keep an entry script that closes its tag inside the module, in an isolated frame with its attributes', async () => {
		const page = await open();
		try {
			const attrs = await page.evaluate(async (entry) => {
				const p = window.plugin(['data:publish']);
				const frame = await window.makeFrame(p, entry);
				window.broker.attach(p, frame.contentWindow);
				return Object.fromEntries(['sandbox', 'referrerpolicy', 'title', 'class', 'aria-hidden', 'tabindex', 'hidden', 'data-plugin-frame'].map((a) => [a, frame.getAttribute(a)]));
			}, escapingEntry);
			assert.deepEqual(attrs, {
				sandbox: 'allow-scripts',
				referrerpolicy: 'no-referrer',
				title: 'Plugin acme.board',
				class: 'tavix-plugin-logic',
				'aria-hidden': 'true',
				tabindex: '-1',
				hidden: '',
				'data-plugin-frame': 'logic'
			});
			await until(page, () => window.calls.some((c) => c[0] === 'log'));
			await until(page, () => window.frameEvents.some((e) => e[1] === 'activated'));
			const c = await calls(page);
			const publishes = c.filter((x) => x[0] === 'publish').map((x) => x[1]);
			const text = new TextDecoder().decode(new Uint8Array(publishes[0].payload));
			assert.deepEqual(JSON.parse(text), { inside: "</script><script>parent.postMessage('escaped-out', '*')</SCRIPT> <!-- no comment", n: 1 });
			assert.deepEqual(publishes[0], { sub: 'moves', payload: publishes[0].payload, reliable: true });
			assert.deepEqual(publishes[1], { sub: null, payload: [0, 255, 7], reliable: false, to: ['bob'] });
			assert.deepEqual(
				c.find((x) => x[0] === 'log'),
				['log', 'info', 'no parent document,no storage,undefined,no parent qt', '{"a":1}']
			);
			assert.deepEqual(
				(await page.evaluate(() => window.frameEvents)).map((e) => e[1]),
				['ready', 'activated']
			);
			assert.deepEqual(await page.evaluate(() => window.posts), []);
			assert.deepEqual(page.errors, []);
		} finally {
			await page.done();
		}
	});

	it('ignore events before init and a second init, and report a throwing listener while the others run', async () => {
		const page = await open();
		try {
			const entry = String.raw`
				__tavixRegister({
					activate(api) {
						api.state.on(() => { throw new Error('first listener'); });
						api.state.on((id, v) => api.log.info('second', id, v, api.state.get('early'), api.state.get('bob'), api.plugin.id));
					}
				});`;
			await page.evaluate(async (entry) => {
				const p = window.plugin(['meeting:read']);
				const frame = await window.makeFrame(p, entry);
				const w = frame.contentWindow;
				w.postMessage({ v: 1, kind: 'evt', event: 'state.changed', payload: { identity: 'early', value: 1 } }, '*');
				window.broker.attach(p, w);
				w.postMessage({ v: 1, kind: 'evt', event: 'init', payload: { pluginId: 'evil.other', grantedPermissions: [] } }, '*');
				window.broker.emit('acme.board', 'state.changed', { identity: 'carol', value: { n: 2 } });
			}, entry);
			await until(page, () => window.calls.filter((c) => c[0] === 'log').length >= 2);
			const logs = (await calls(page)).filter((c) => c[0] === 'log');
			assert.equal(logs[0][1], 'error');
			assert.equal(logs[0][2], 'listener for state.changed threw');
			assert.match(logs[0][3], /first listener/);
			assert.deepEqual(logs[1], ['log', 'info', 'second', 'carol', '{"n":2}', 'undefined', '1', 'acme.board']);
			const ready = (await page.evaluate(() => window.frameEvents)).filter((e) => e[1] === 'ready');
			assert.deepEqual(ready, [['acme.board', 'ready', { pluginId: 'acme.board' }]]);
		} finally {
			await page.done();
		}
	});

	it('join a surface to its logic frame over a channel that queues, and send an early Escape as dismiss after init', async () => {
		const page = await open();
		try {
			const entry = String.raw`
				__tavixRegister({
					activate(api) {
						const ch = api.ui.channel('picker');
						ch.onMessage((m) => { api.log.info('logic got', m); ch.postMessage({ kind: 'echo', of: m.kind }); });
						ch.postMessage({ kind: 'hello' });
					},
					mountSurface(api, surface) {
						surface.channel.onMessage((m) => api.log.info('surface got', m));
						surface.channel.onMessage(() => { throw new Error('swallowed'); });
						surface.channel.postMessage({ kind: 'pick', emoji: 'x' });
						surface.root.innerHTML = '<button>' + surface.kind + ' ' + surface.id + '</button>';
					}
				});`;
			await page.evaluate(async (entry) => {
				const p = window.plugin([], { surfaces: { popover: { id: 'picker' } } });
				window.p = p;
				const logic = await window.makeFrame(p, entry);
				window.broker.attach(p, logic.contentWindow);
				window.surfaceFrame = await window.makeFrame(p, entry, { id: 'picker', kind: 'popover' });
			}, entry);
			const surface = page.frameLocator('iframe.tavix-plugin-surface');
			// A popover frame gets focus while it loads: Escape may come before init.
			await page.locator('iframe.tavix-plugin-surface').focus();
			await page.keyboard.press('Escape');
			await page.evaluate(() => {
				const { port1, port2 } = new MessageChannel();
				window.broker.attach(window.p, window.surfaceFrame.contentWindow, { surface: { id: 'picker', kind: 'popover' }, port: port1 });
				window.broker.emitLogic('acme.board', 'ui.surface-opened', { surfaceId: 'picker', kind: 'popover' }, [port2]);
			});
			await until(page, () => window.calls.filter((c) => c[0] === 'log').length >= 3);
			const logs = (await calls(page)).filter((c) => c[0] === 'log').map((c) => c.slice(2).join(' '));
			assert.deepEqual(logs.sort(), ['logic got {"kind":"pick","emoji":"x"}', 'surface got {"kind":"echo","of":"pick"}', 'surface got {"kind":"hello"}']);
			const events = (await page.evaluate(() => window.frameEvents)).map((e) => [e[1], e[2]]);
			const surfaceReady = events.findIndex((e, i) => e[0] === 'ready' && i > 0);
			assert.deepEqual(events[surfaceReady + 1], ['dismiss', { surfaceId: 'picker' }]);
			assert.equal(await surface.locator('button').textContent(), 'popover picker');
			const attrs = await page.evaluate(() => ['title', 'class', 'allowtransparency', 'data-plugin-frame'].map((a) => window.surfaceFrame.getAttribute(a)));
			assert.deepEqual(attrs, ['Board popover', 'tavix-plugin-surface tavix-plugin-surface-popover', 'true', 'surface']);
			await surface.locator('button').press('Escape');
			await until(page, () => window.frameEvents.filter((e) => e[1] === 'dismiss').length === 2);
		} finally {
			await page.done();
		}
	});

	it('fail a surface frame whose plug-in has no mountSurface', async () => {
		const page = await open();
		try {
			await page.evaluate(async () => {
				const p = window.plugin([], { surfaces: { panel: { id: 'side' } } });
				const frame = await window.makeFrame(p, '__tavixRegister({ activate() {} });', { id: 'side', kind: 'panel' });
				window.broker.attach(p, frame.contentWindow, { surface: { id: 'side', kind: 'panel' } });
			});
			await until(page, () => window.frameEvents.some((e) => e[1] === 'error'));
			const error = (await page.evaluate(() => window.frameEvents)).find((e) => e[1] === 'error');
			assert.equal(error[2].message, 'plugin declares surfaces but has no mountSurface');
		} finally {
			await page.done();
		}
	});
});
