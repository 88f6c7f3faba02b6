import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';
import { openFixture, startPluginFixture } from './plugin-fixture.mjs';

// The meeting page's plug-in host in Debian's Chromium: two hosts in one page
// stand for two clients, joined by a data loop in place of the room, with one
// chat both of them see.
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

function installHosts() {
	const { createPluginHost, builtinBundles, parseBundle } = window.tavixPlugins;
	window.chat = [];
	window.notices = [];
	window.adverts = [];
	window.warnings = [];
	window.toasts = [];
	window.hosts = {};
	const people = {
		ann: { identity: 'ann', name: 'Ann Lee', isLocal: true, speaking: false, micMuted: false },
		bob: { identity: 'bob', name: 'Bob Stone', isLocal: true, speaking: false, micMuted: false }
	};
	const mount = (who) => {
		const root = document.createElement('div');
		root.id = `client-${who}`;
		root.style.cssText = 'position:relative;width:400px;height:300px;display:inline-block;overflow:hidden';
		const logic = document.createElement('div');
		logic.hidden = true;
		const overlay = document.createElement('div');
		overlay.className = 'overlay-layer';
		overlay.style.cssText = 'position:absolute;inset:0;z-index:5;pointer-events:none;overflow:hidden';
		const popover = document.createElement('div');
		popover.className = 'popover-layer';
		const anchor = document.createElement('button');
		anchor.className = 'anchor';
		anchor.textContent = `React ${who}`;
		anchor.style.cssText = 'position:absolute;left:180px;top:250px';
		root.append(logic, overlay, popover, anchor);
		document.body.append(root);
		return { logic, overlay, popover };
	};
	for (const who of ['ann', 'bob']) {
		const other = who === 'ann' ? 'bob' : 'ann';
		const host = createPluginHost({
			hostVersion: '0.9.38',
			mounts: mount(who),
			storage: localStorage,
			room: {
				async publishData(r) {
					let binary = '';
					for (const b of r.payload) binary += String.fromCharCode(b);
					const event = {
						topic: `plugin/${r.pluginId}/${r.sub}`,
						pluginId: r.pluginId,
						sub: r.sub,
						senderIdentity: who,
						senderName: people[who].name,
						payloadBase64: btoa(binary)
					};
					setTimeout(() => window.hosts[other].receiveData(event), 0);
				},
				async publishPluginEntry(pluginId, entry) {
					window.adverts.push([who, pluginId, entry]);
				},
				log: (level, line) => level === 'warn' && line.startsWith('[plugin') && window.warnings.push([who, line])
			},
			chat: {
				post: (plugin, text) => window.chat.push({ from: who, via: plugin.id, text }),
				notice: (plugin, text) => window.notices.push({ to: who, via: plugin.id, text })
			},
			onToast: (text, variant) => window.toasts.push([who, text, variant]),
			warn: (text) => window.warnings.push([who, text])
		});
		window.hosts[who] = host;
		host.setMeeting([people[who], { ...people[other], isLocal: false }], 'Standup', 'connected');
	}
	window.loadable = (text) => {
		const b = parseBundle(text);
		if (!b.ok) throw new Error(b.error);
		const source = b.bundle.manifest.id.startsWith('tavix.') ? 'builtin' : 'registry';
		return { plugin: { manifest: b.bundle.manifest, granted: b.bundle.manifest.permissions, source }, entrySource: b.bundle.source };
	};
	window.builtin = (id) => builtinBundles.map(window.loadable).find((l) => l.plugin.manifest.id === id);
	window.bundle = (manifest, source) =>
		JSON.stringify({
			manifest: { manifestVersion: 1, version: '1.0.0', description: '', apiVersion: 1, minHostVersion: '0.9.0', scope: 'meeting', entry: 'main.js', ...manifest },
			files: { 'main.js': source }
		});
}

async function open() {
	const page = await openFixture(browser, fixture.origin, { width: 820, height: 400 });
	await page.evaluate(installHosts);
	return page;
}
const until = (page, fn, arg, timeout = 20000) => page.waitForFunction(fn, arg, { timeout });

describe('plug-in host', () => {
	it("floats a reaction picked in one client over both, advertised as a built-in, with the sender's name from the room", async () => {
		const page = await open();
		try {
			await page.evaluate(() => {
				for (const who of ['ann', 'bob']) window.hosts[who].load(window.builtin('tavix.reactions'));
			});
			assert.deepEqual(await page.evaluate(() => window.adverts), [
				['ann', 'tavix.reactions', { v: '1.0.0', src: 'builtin' }],
				['bob', 'tavix.reactions', { v: '1.0.0', src: 'builtin' }]
			]);
			const buttons = await page.evaluate(() => window.hosts.ann.buttons());
			assert.deepEqual(buttons, [
				{
					pluginId: 'tavix.reactions',
					pluginName: 'Reactions',
					pluginSource: 'builtin',
					buttonId: 'react',
					label: 'React',
					icon: 'smile',
					badge: null,
					disabled: false,
					opens: 'popover:picker',
					ariaLabel: 'React (Reactions · built-in plugin)'
				}
			]);
			// Both overlays open by themselves once the logic frames load.
			await until(page, () => document.querySelectorAll('.overlay-layer iframe').length === 2);
			await page.evaluate(() => window.hosts.ann.activateButton('tavix.reactions', 'react', document.querySelector('#client-ann .anchor')));
			const popover = page.locator('#client-ann [role="dialog"]');
			assert.equal(await popover.getAttribute('aria-label'), 'Reactions');
			assert.equal(await popover.locator('.tavix-plugin-popover-caption').textContent(), 'Reactions · built-in plugin');
			const picker = page.frameLocator('#client-ann iframe.tavix-plugin-surface-popover');
			assert.equal(await picker.getByRole('group', { name: 'Pick a reaction' }).getByRole('button').count(), 8);
			// A float lives 2.7 s, which a loaded machine can spend before the click
			// returns; so each overlay records what floated, from before the click.
			const overlays = {};
			for (const who of ['ann', 'bob']) {
				overlays[who] = await (await page.locator(`#client-${who} iframe.tavix-plugin-surface-overlay`).elementHandle()).contentFrame();
				await overlays[who].evaluate(() => {
					window.floated = [];
					new MutationObserver((changes) => {
						for (const c of changes)
							for (const node of c.addedNodes)
								if (node.classList && node.classList.contains('r')) window.floated.push([node.querySelector('.e')?.textContent, node.querySelector('.n')?.textContent]);
					}).observe(document.documentElement, { childList: true, subtree: true });
				});
			}
			await picker.getByRole('button', { name: 'React with 🎉' }).click();
			for (const who of ['ann', 'bob']) {
				await overlays[who].waitForFunction(() => window.floated.length > 0, null, { timeout: 20000 });
				assert.deepEqual(await overlays[who].evaluate(() => window.floated), [['🎉', 'Ann']], who);
			}
			// The picker stays open; Escape inside it closes it, and the button toggles it.
			// The key is the frame's own event, sent after the call that sends it has
			// returned: a key from the browser's keyboard waits for the frame to take it,
			// and Chromium never answers for a frame that the key itself tears down, so
			// that call would wait forever about one time in a hundred.
			await picker.getByRole('button', { name: 'React with 👍' }).focus();
			const pickerFrame = await (await page.locator('#client-ann iframe.tavix-plugin-surface-popover').elementHandle()).contentFrame();
			await pickerFrame.evaluate(() => {
				setTimeout(() => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })), 0);
			});
			await popover.waitFor({ state: 'detached' });
			await page.evaluate(() => window.hosts.ann.activateButton('tavix.reactions', 'react', document.querySelector('#client-ann .anchor')));
			await popover.waitFor();
			await page.evaluate(() => window.hosts.ann.activateButton('tavix.reactions', 'react', document.querySelector('#client-ann .anchor')));
			await popover.waitFor({ state: 'detached' });
			assert.deepEqual(page.errors, []);
		} finally {
			await page.done();
		}
	});

	it('runs /timer in the client that started it and posts its start and end to the chat; help and refusals stay private', async () => {
		const page = await open();
		try {
			await page.evaluate(() => window.hosts.ann.load(window.builtin('tavix.timer')));
			assert.deepEqual(await page.evaluate(() => window.hosts.ann.chatCommands()), [
				{ name: 'timer', usage: '5m [label] | list | cancel', description: 'Start a countdown everyone can see', pluginId: 'tavix.timer', pluginName: 'Timer', source: 'builtin' }
			]);
			assert.deepEqual(await page.evaluate(() => window.hosts.bob.runChatCommand('timer', '2s')), {
				ok: false,
				message: 'No plugin handles /timer. To send a message that starts with /, type // first.'
			});
			await until(page, () => window.hosts.ann.runChatCommand('timer', '2s tea').ok);
			await until(page, () => window.chat.length === 2, undefined, 10000);
			assert.deepEqual(await page.evaluate(() => window.chat), [
				{ from: 'ann', via: 'tavix.timer', text: '⏱ Timer started: tea, 2 s' },
				{ from: 'ann', via: 'tavix.timer', text: "⏱ Time's up: tea (2 s)" }
			]);
			await page.evaluate(() => window.hosts.ann.runChatCommand('timer', ''));
			await until(page, () => window.notices.length === 1);
			assert.match((await page.evaluate(() => window.notices))[0].text, /^Usage: \/timer 5m \[label\]/);
		} finally {
			await page.done();
		}
	});

	it('gives a command to the built-in over an installed plug-in, else to the lower id, and warns once naming both', async () => {
		const page = await open();
		try {
			const result = await page.evaluate(() => {
				const alarm = (id) =>
					window.loadable(
						window.bundle(
							{
								id,
								name: 'Alarm',
								permissions: ['chat:commands'],
								contributes: {
									chatCommands: [
										{ name: 'timer', description: 'x' },
										{ name: 'alarm', description: 'y' }
									]
								}
							},
							'__tavixRegister({});'
						)
					);
				const h = window.hosts.ann;
				h.load(alarm('zeta.alarm'));
				h.load(alarm('acme.alarm'));
				const registryOwner = h.chatCommands().map((c) => [c.name, c.pluginId]);
				h.load(window.builtin('tavix.timer'));
				return { registryOwner, withBuiltin: h.chatCommands().map((c) => [c.name, c.pluginId]) };
			});
			assert.deepEqual(result.registryOwner, [
				['alarm', 'acme.alarm'],
				['timer', 'acme.alarm']
			]);
			assert.deepEqual(result.withBuiltin, [
				['alarm', 'acme.alarm'],
				['timer', 'tavix.timer']
			]);
			const warnings = (await page.evaluate(() => window.warnings)).map((w) => w[1]).filter((w) => w.startsWith('chat:'));
			assert.deepEqual(warnings, [
				'chat: /timer is declared by acme.alarm, zeta.alarm; acme.alarm owns it',
				'chat: /alarm is declared by acme.alarm, zeta.alarm; acme.alarm owns it',
				'chat: /timer is declared by tavix.timer, acme.alarm, zeta.alarm; tavix.timer owns it'
			]);
		} finally {
			await page.done();
		}
	});

	it('shows one popover at a time, refuses a panel, patches badges, keeps storage within 64 KB, and shares state through its advertisement', async () => {
		const page = await open();
		try {
			const source = String.raw`
				__tavixRegister({
					async activate(api) {
						const results = {};
						const attempt = async (name, f) => { try { results[name] = await f(); } catch (e) { results[name] = e.code + ': ' + e.message; } };
						await attempt('panel', () => api.ui.openSurface('side'));
						await attempt('stored', () => api.storage.set('small', 'kept'));
						await attempt('full', () => api.storage.set('big', 'x'.repeat(65520)));
						await attempt('read', () => api.storage.get('small'));
						await attempt('keys', () => api.storage.keys());
						await attempt('badge', () => api.ui.setButton('go', { badge: 150 }));
						await attempt('state', () => api.state.set({ round: 2 }));
						api.log.warn(JSON.stringify(results));
					},
					mountSurface(api, surface) { surface.root.textContent = surface.id; }
				});`;
			await page.evaluate((source) => {
				const make = (id, popoverId) =>
					window.loadable(
						window.bundle(
							{
								id,
								name: 'Pop',
								permissions: ['ui:toolbar-button', 'ui:popover', 'ui:panel', 'storage', 'state:write'],
								contributes: {
									surfaces: { popover: { id: popoverId }, panel: { id: 'side' } },
									toolbarButtons: [{ id: 'go', label: 'Go', icon: 'plug', opens: `popover:${popoverId}` }]
								}
							},
							source
						)
					);
				window.hosts.ann.load(make('acme.one', 'first'));
				window.hosts.ann.load(make('acme.two', 'second'));
			}, source);
			await until(page, () => window.warnings.filter((w) => w[1].startsWith('[plugin')).length === 2);
			const lines = (await page.evaluate(() => window.warnings)).filter((w) => w[1].startsWith('[plugin acme.one]')).map((w) => w[1]);
			const results = JSON.parse(lines[0].slice('[plugin acme.one] '.length));
			assert.deepEqual(results, {
				panel: 'unavailable: surface kind "panel" is not available on this host yet',
				full: 'invalid: plugin storage is full (64 KB)',
				read: 'kept',
				keys: ['small']
				// "stored", "badge" and "state" resolve to nothing.
			});
			const ann = await page.evaluate(() => window.hosts.ann.buttons().map((b) => [b.pluginId, b.badge]));
			assert.deepEqual(ann, [
				['acme.one', 150],
				['acme.two', 150]
			]);
			const adverts = (await page.evaluate(() => window.adverts)).filter((a) => a[1] === 'acme.one');
			assert.deepEqual(adverts.at(-1), ['ann', 'acme.one', { v: '1.0.0', src: 'registry', state: { round: 2 } }]);
			const anchor = '#client-ann .anchor';
			await page.evaluate((a) => window.hosts.ann.activateButton('acme.one', 'go', document.querySelector(a)), anchor);
			await page.locator('[role="dialog"][aria-label="Pop"]').waitFor();
			await page.evaluate((a) => window.hosts.ann.activateButton('acme.two', 'go', document.querySelector(a)), anchor);
			await page.frameLocator('[role="dialog"] iframe').locator('body', { hasText: 'second' }).waitFor();
			assert.equal(await page.locator('[role="dialog"]').count(), 1);
			// A press outside the popover and its anchor closes it.
			await page.mouse.click(700, 20);
			await page.locator('[role="dialog"]').waitFor({ state: 'detached' });
			// Unloading removes the advertisement.
			await page.evaluate(() => window.hosts.ann.unload('acme.one'));
			assert.deepEqual((await page.evaluate(() => window.adverts)).at(-1), ['ann', 'acme.one', null]);
		} finally {
			await page.done();
		}
	});

	it("reports other participants' states to the loaded plug-in only when they change, and as gone when they leave", async () => {
		const page = await open();
		try {
			const source = String.raw`
				__tavixRegister({ activate(api) {
					api.log.warn('init', JSON.stringify(api.state.get('carol')));
					api.state.on((id, v) => api.log.warn('changed', id, JSON.stringify(v === undefined ? 'gone' : v)));
				} });`;
			await page.evaluate((source) => {
				const h = window.hosts.ann;
				h.applyRemoteAdverts('carol', { 'acme.board': { v: '1.0.0', src: 'registry', state: { n: 1 } } });
				h.load(window.loadable(window.bundle({ id: 'acme.board', name: 'Board', permissions: ['meeting:read'] }, source)));
			}, source);
			await until(page, () => window.warnings.some((w) => w[1].includes('init')));
			await page.evaluate(() => {
				const h = window.hosts.ann;
				const carol = { identity: 'carol', name: 'Carol', isLocal: false, speaking: false, micMuted: false };
				const ann = { identity: 'ann', name: 'Ann Lee', isLocal: true, speaking: false, micMuted: false };
				h.setMeeting([ann, carol], 'Standup', 'connected');
				// The same state again, an unrelated plug-in, and malformed entries change nothing.
				h.applyRemoteAdverts('carol', { 'acme.board': { v: '1.0.0', src: 'registry', state: { n: 1 } }, 'acme.other': { v: '2.0.0', src: 'dev', state: 5 }, 'Bad Id': {} });
				h.applyRemoteAdverts('carol', { 'acme.board': { v: '1.0.0', src: 'registry', state: 'x'.repeat(2047) } });
				h.applyRemoteAdverts('carol', { 'acme.board': { v: '1.0.0', src: 'registry', state: { n: 2 } } });
				h.setMeeting([ann], 'Standup', 'connected');
			});
			await until(page, () => window.warnings.filter((w) => w[1].includes('changed')).length >= 3);
			await page.waitForTimeout(300);
			const lines = (await page.evaluate(() => window.warnings)).map((w) => w[1]).filter((l) => l.startsWith('[plugin acme.board]'));
			assert.deepEqual(lines, [
				'[plugin acme.board] init {"n":1}',
				// The oversized state is dropped, so the entry stays without one.
				'[plugin acme.board] changed carol "gone"',
				'[plugin acme.board] changed carol {"n":2}',
				'[plugin acme.board] changed carol "gone"'
			]);
		} finally {
			await page.done();
		}
	});
});
