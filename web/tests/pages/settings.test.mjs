// The settings window against a mock core: the section index and its scroll
// following, each section's loads and failures, the server origins, the debug
// switch and the reset. Set TAVIX_PAGE_SHOTS=<dir> to keep screenshots.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, launchBrowser, openPage, startServer, waitForCall } from './harness.mjs';

const SESSION_KEY = 'tavix:onboarding-session:v1';
const CHIPS = ['Devices', 'Privacy', 'AI chat', 'Plugins', 'Diagnostics', 'Server', 'Account', 'About'];
const HEADINGS = ['Devices', 'Privacy & Sharing', 'AI chat', 'Plugins', 'Diagnostics', 'Server', 'Account', 'About'];
const view = (over = {}) => ({
	backendUrl: null,
	inviteOrigin: null,
	effectiveBackendUrl: 'https://build.tavix.example',
	effectiveInviteOrigin: 'https://meet.tavix.app',
	backendSource: 'build',
	...over
});
const core = {
	frontend_ready: null,
	check_camera: 'authorized',
	debug_mode_settings: { enabled: false },
	server_settings: view(),
	ai_chat_settings: { enabled: false, hasApiKey: false },
	get_build_info: { version: '0.9.38', commit: 'a1b2c3d', buildDate: '2026-12-01', isReleaseBuild: false, cockpitPrivileged: false, bundleIdentifier: 'com.tavix.app' },
	set_sentry_enabled: null,
	set_usage_stats_enabled: null
};

let server;
let browser;
before(async () => {
	server = await startServer();
	browser = await launchBrowser();
});
after(async () => {
	await browser?.close();
	await server?.close();
});

async function settings(replies = {}, { reducedMotion = 'no-preference', storage = {}, bridge = true, height = 720 } = {}) {
	const context = await browser.newContext({ viewport: { width: 480, height }, reducedMotion });
	const page = await openPage(context, `${server.origin}/settings.html`, {
		bridge: bridge ? { label: 'settings', replies: { ...core, ...replies } } : null,
		localStorage: { [SESSION_KEY]: JSON.stringify({ onboardingComplete: true, name: 'Ada', identity: 'blue' }), ...storage }
	});
	await page.getByRole('navigation', { name: 'Settings sections' }).waitFor();
	page.shot = async (name) => {
		if (process.env.TAVIX_PAGE_SHOTS) await page.screenshot({ path: `${process.env.TAVIX_PAGE_SHOTS}/settings-${name}.png` });
	};
	return page;
}

const current = (page) => page.evaluate(() => [...document.querySelectorAll('nav [aria-current="true"]')].map((e) => e.textContent));
const metrics = (page, i) =>
	page.evaluate((index) => {
		const body = document.querySelector('[data-settings-body]');
		const sections = [...body.children].filter((e) => e.tagName === 'SECTION');
		return { scrollTop: body.scrollTop, max: body.scrollHeight - body.clientHeight, top: sections[index].offsetTop };
	}, i);

describe('settings frame', () => {
	it('lists the sections and their chips in order, and opens on the first', async () => {
		const page = await settings();
		const chips = await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button').allTextContents();
		assert.deepEqual(chips, CHIPS);
		const headings = await page.locator('[data-settings-body] > section h2').allTextContents();
		assert.deepEqual(headings, HEADINGS);
		assert.deepEqual(await current(page), ['Devices']);
		assert.equal(await page.locator('header h1').textContent(), 'Settings');
		await page.shot('top');
		assert.deepEqual(page.errors, []);
	});

	it('jumps to a section at once under reduced motion, clamped to the end', async () => {
		const page = await settings({}, { reducedMotion: 'reduce' });
		await page.getByRole('button', { name: 'Server', exact: true }).click();
		const m = await metrics(page, 5);
		assert.equal(m.scrollTop, Math.min(m.top - 6, m.max));
		assert.deepEqual(await current(page), ['Server']);
		await page.getByRole('button', { name: 'About', exact: true }).click();
		const a = await metrics(page, 7);
		assert.equal(a.scrollTop, a.max, 'the last section is clamped to the scroll range');
		assert.deepEqual(await current(page), ['About']);
	});

	it('keeps the clicked chip current through a smooth scroll, then follows the hand', async () => {
		const page = await settings();
		// Record the current chip on every scroll event while the smooth scroll runs.
		await page.evaluate(() => {
			window.__seen = [];
			document
				.querySelector('[data-settings-body]')
				.addEventListener('scroll', () =>
					requestAnimationFrame(() =>
						window.__seen.push([document.querySelector('nav [aria-current="true"]')?.textContent, document.querySelector('[data-settings-body]').scrollTop])
					)
				);
		});
		await page.getByRole('button', { name: 'Diagnostics', exact: true }).click();
		const target = await metrics(page, 4);
		await page.waitForFunction((t) => Math.abs(document.querySelector('[data-settings-body]').scrollTop - t) <= 1, Math.min(target.top - 6, target.max));
		await page.waitForTimeout(100);
		const seen = await page.evaluate(() => window.__seen);
		assert.ok(seen.length > 2, `a smooth scroll of several steps (${seen.length})`);
		assert.deepEqual([...new Set(seen.map((s) => s[0]))], ['Diagnostics']);

		// By hand to the very end: About is current, though its top never reaches the line.
		await page.evaluate(() => {
			const body = document.querySelector('[data-settings-body]');
			body.scrollTop = body.scrollHeight;
		});
		await page.waitForFunction(() => document.querySelector('nav [aria-current="true"]')?.textContent === 'About');
		// And back by hand into the Privacy section.
		await page.evaluate(() => {
			const body = document.querySelector('[data-settings-body]');
			const privacy = [...body.children].filter((e) => e.tagName === 'SECTION')[1];
			body.scrollTop = privacy.offsetTop + 10;
		});
		await page.waitForFunction(() => document.querySelector('nav [aria-current="true"]')?.textContent === 'Privacy');
	});

	it('leaves a target pending when the body is already there; the next scroll clears it without moving the chip', async () => {
		const page = await settings({}, { reducedMotion: 'reduce' });
		await page.evaluate(() => (document.querySelector('[data-settings-body]').scrollTop = 1e6));
		await page.waitForFunction(() => document.querySelector('nav [aria-current="true"]')?.textContent === 'About');
		const account = await metrics(page, 6);
		assert.ok(account.top - 6 >= account.max, 'the Account target is clamped to where the body already is');
		// No scroll happens, so the target stays pending and Account stays current.
		await page.getByRole('button', { name: 'Account', exact: true }).click();
		await page.waitForTimeout(100);
		assert.deepEqual(await current(page), ['Account']);
		// The next scroll event clears the target and is ignored itself, though the end rule would pick About.
		await page.evaluate(() => document.querySelector('[data-settings-body]').dispatchEvent(new Event('scroll')));
		await page.waitForTimeout(50);
		assert.deepEqual(await current(page), ['Account']);
		// The one after follows the position again.
		await page.evaluate(() => document.querySelector('[data-settings-body]').dispatchEvent(new Event('scroll')));
		await page.waitForFunction(() => document.querySelector('nav [aria-current="true"]')?.textContent === 'About');
	});

	it('drags the window from the header and closes it with the close button', async () => {
		const page = await settings();
		await page.locator('header h1').dispatchEvent('mousedown', { button: 0 });
		await waitForCall(page, 'plugin:window|start_dragging');
		await page.getByRole('button', { name: 'Close' }).click();
		assert.deepEqual(await waitForCall(page, 'plugin:window|close'), [{ label: 'settings' }]);
		assert.equal((await calls(page, 'plugin:window|start_dragging')).length, 1, 'the close button starts no drag');
	});

	it('maps the camera permission, and logs a failed read', async () => {
		const page = await settings({ check_camera: { error: 'no camera service' } });
		const logged = [];
		page.on('console', (m) => logged.push(m.text()));
		await waitForCall(page, 'check_camera');
		await page.reload();
		await page.waitForFunction(() => window.__tavixMock.callsOf('check_camera').length > 0);
		await page.waitForTimeout(100);
		assert.ok(logged.includes('Failed to load permission statuses on /settings'), logged.join('\n'));
	});
});

const section = (page, name) => page.locator('[data-settings-body] > section').filter({ has: page.getByRole('heading', { name, exact: true }) });

describe('settings sections', () => {
	it('shows each load failure in its own section and keeps the others working', async () => {
		const cases = [
			['debug_mode_settings', 'Privacy & Sharing', 'Could not load the debug mode setting: debug store unreadable'],
			['server_settings', 'Server', 'Could not load the server settings: debug store unreadable'],
			['ai_chat_settings', 'AI chat', 'Could not load AI chat settings: debug store unreadable']
		];
		for (const [failing, heading, text] of cases) {
			const page = await settings({
				[failing]: { error: 'debug store unreadable' },
				debug_mode_settings: failing === 'debug_mode_settings' ? { error: 'debug store unreadable' } : { enabled: true }
			});
			await section(page, heading).getByText(text).waitFor();
			// Every other section loaded as usual.
			await page.getByTestId('version-line').waitFor();
			assert.equal(await page.getByTestId('version-line').textContent(), 'v0.9.38-dev · a1b2c3d');
			const debug = section(page, 'Privacy & Sharing').getByRole('switch', { name: /Debug mode/ });
			assert.equal(await debug.isChecked(), failing !== 'debug_mode_settings');
			if (failing !== 'server_settings') await section(page, 'Server').getByText('Joining via https://build.tavix.example (this build’s default).').waitFor();
			assert.equal(await page.getByRole('alert').count(), 1, `only the ${heading} section reports an error`);
			await page.context().close();
		}
		const page = await settings({ get_build_info: { error: 'no build info' } });
		await section(page, 'Server').getByText('Joining via').waitFor();
		await page.waitForTimeout(100);
		assert.equal(await page.getByTestId('version-line').count(), 0, 'no version line without build information');
	});

	it('restores the debug switch when the core refuses, and adopts its reply otherwise', async () => {
		const page = await settings();
		await waitForCall(page, 'debug_mode_settings');
		await page.evaluate(() => window.__tavixMock.reply('set_debug_mode', () => ({ enabled: true })));
		const debug = page.getByRole('switch', { name: /Debug mode/ });
		await page.getByText('Debug mode', { exact: true }).click();
		assert.equal(await debug.isChecked(), true, 'shown at once');
		assert.deepEqual(await waitForCall(page, 'set_debug_mode'), [{ enabled: true }]);
		await page.evaluate(() =>
			window.__tavixMock.reply('set_debug_mode', () => {
				throw 'permission denied';
			})
		);
		await debug.click();
		await page.getByText('Could not change the debug mode setting: permission denied').waitFor();
		assert.equal(await debug.isChecked(), true, 'back to its previous state');
		assert.deepEqual(await calls(page, 'set_debug_mode'), [{ enabled: true }, { enabled: false }]);
	});

	it('sends the policy once per real change and stores local echo without a command', async () => {
		const page = await settings({ set_remote_control_policy: { error: 'command set_remote_control_policy not found' } });
		const group = page.getByRole('radiogroup', { name: 'Remote control of my shared windows' });
		assert.equal(await group.getByRole('radio', { name: /Ask me each time/ }).isChecked(), true);
		await group.getByText('Ask me each time').click();
		await group.getByText('Off', { exact: true }).click();
		assert.deepEqual(await waitForCall(page, 'set_remote_control_policy'), [{ policy: 'off' }]);
		assert.equal(await group.getByRole('radio', { name: /Off/ }).isChecked(), true, 'the stored value stands though the core refused');
		await page.getByText('Local echo (experimental)').click();
		const stored = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), SESSION_KEY));
		assert.equal(stored.remoteControlPolicy, 'off');
		assert.equal(stored.localEchoEnabled, true);
		const names = await page.evaluate(() => window.__tavixMock.calls.map((c) => c.name));
		assert.ok(!names.some((n) => /echo/i.test(n)), names.join());
	});

	it('validates and stores the server origins', async () => {
		const page = await settings({ server_settings: view({ backendSource: 'env', effectiveBackendUrl: 'http://127.0.0.1:7000' }) });
		await page.evaluate(() =>
			window.__tavixMock.reply('set_server_settings', (args) => ({
				backendUrl: args.backendUrl,
				inviteOrigin: args.inviteOrigin,
				effectiveBackendUrl: args.backendUrl ?? 'https://build.tavix.example',
				effectiveInviteOrigin: args.inviteOrigin ?? 'https://meet.tavix.app',
				backendSource: args.backendUrl ? 'settings' : 'build'
			}))
		);
		const server = section(page, 'Server');
		await server.getByText('This launch is using TAVIX_BACKEND_URL from the environment').waitFor();
		await server.getByText('Joining via http://127.0.0.1:7000 (from TAVIX_BACKEND_URL).').waitFor();
		const backend = server.getByRole('textbox', { name: 'Token server' });
		const invite = server.getByRole('textbox', { name: 'Invite links' });
		const save = server.getByRole('button', { name: 'Save' });

		await backend.fill('http://192.168.1.20:7880');
		await save.click();
		await server.getByText('http:// is only allowed for localhost, 127.0.0.1, and [::1].').waitFor();
		assert.equal(await backend.inputValue(), 'http://192.168.1.20:7880', 'the typed text stays');
		assert.deepEqual(await calls(page, 'set_server_settings'), []);

		await backend.fill('https://tokens.example.com/api/token/');
		await invite.fill('http://[::1]:8443');
		await save.click();
		await server.getByText('Saved', { exact: true }).waitFor();
		assert.equal(await backend.inputValue(), 'https://tokens.example.com');
		await server.getByText('Copied links start with http://[::1]:8443.').waitFor();
		await server.getByText('Joining via https://tokens.example.com.').waitFor();

		// "Use default" of the backend row keeps the invite origin.
		await server.getByRole('button', { name: 'Use default' }).first().click();
		await server.getByText('Joining via https://build.tavix.example (this build’s default).').waitFor();
		assert.equal(await backend.inputValue(), '');

		await invite.fill('');
		await save.click();
		await page.waitForFunction(() => window.__tavixMock.callsOf('set_server_settings').length === 3);
		assert.deepEqual(await calls(page, 'set_server_settings'), [
			{ backendUrl: 'https://tokens.example.com', inviteOrigin: 'http://[::1]:8443' },
			{ backendUrl: null, inviteOrigin: 'http://[::1]:8443' },
			{ backendUrl: null, inviteOrigin: null }
		]);
		await server.getByText('Copied links start with https://meet.tavix.app.').waitFor();

		await page.evaluate(() =>
			window.__tavixMock.reply('set_server_settings', () => {
				throw 'settings file is read-only';
			})
		);
		await backend.fill('https://other.example');
		await save.click();
		await server.getByText('Could not save the server settings: settings file is read-only').waitFor();
		assert.equal(await backend.inputValue(), 'https://other.example');
		await page.shot('server');
	});

	it('exports the logs with the chosen range and reports the outcome', async () => {
		const page = await settings({ export_logs: { archivePath: '/home/u/tavix-logs.zip', fileCount: 1, revealed: true } });
		const diagnostics = section(page, 'Diagnostics');
		await diagnostics.getByRole('button', { name: 'Export logs' }).click();
		await diagnostics.getByText('Revealed 1 log file').waitFor();
		await diagnostics.getByRole('combobox', { name: 'Log export date range' }).selectOption({ label: 'All logs' });
		await page.evaluate(() =>
			window.__tavixMock.reply('export_logs', () => {
				throw 'the selected logs are larger than 100 MiB; choose a shorter date range';
			})
		);
		await diagnostics.getByRole('button', { name: 'Export logs' }).click();
		await diagnostics.getByText('Could not export logs: the selected logs are larger than 100 MiB; choose a shorter date range').waitFor();
		assert.deepEqual(await calls(page, 'export_logs'), [{ days: 2 }, { days: 0 }]);
		await diagnostics.getByText('Send crash and error reports to Sentry').click();
		// The root layout sends the stored choice at start; the switch sends the new one.
		await page.waitForFunction(() => window.__tavixMock.callsOf('set_sentry_enabled').at(-1)?.enabled === false);
		assert.equal(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), SESSION_KEY)).sentryEnabled, false);
	});

	it('resets in order: leave, rooms, session, local data, then quit', async () => {
		const page = await settings(
			{ leave_room_command: { error: 'not in a room' }, reset_local_rooms: null },
			{ storage: { 'tavix.favoriteRooms.v1': '["abc"]', 'tavix.plugins.kv.x.y': '1' } }
		);
		await page.evaluate(() => {
			sessionStorage.setItem('tavix.pendingRoomDisplayName.one', 'A');
			sessionStorage.setItem('tavix.pendingRoomDisplayName.two', 'B');
			sessionStorage.setItem('kept', '1');
			window.__tavixMock.reply('quit_app', () => {
				window.__atQuit = {
					favorites: localStorage.getItem('tavix.favoriteRooms.v1'),
					kv: localStorage.getItem('tavix.plugins.kv.x.y'),
					session: JSON.parse(localStorage.getItem('tavix:onboarding-session:v1') ?? 'null'),
					pending: Object.keys(sessionStorage).sort(),
					status: document.body.innerText.includes('Local state reset. Tavix will quit.')
				};
			});
		});
		const reset = page.getByRole('button', { name: 'Reset…' });
		await reset.click();
		assert.equal(await reset.getAttribute('aria-expanded'), 'true');
		await page.getByRole('dialog', { name: 'Confirm reset' }).getByRole('button', { name: 'Reset and quit' }).click();
		await waitForCall(page, 'quit_app');
		const order = (await page.evaluate(() => window.__tavixMock.calls.map((c) => c.name))).filter((n) => ['leave_room_command', 'reset_local_rooms', 'quit_app'].includes(n));
		assert.deepEqual(order, ['leave_room_command', 'reset_local_rooms', 'quit_app']);
		const atQuit = await page.evaluate(() => window.__atQuit);
		assert.equal(atQuit.favorites, null);
		assert.equal(atQuit.kv, null);
		assert.equal(atQuit.session, null, 'the reset record is cleared with the local data');
		assert.deepEqual(atQuit.pending, ['kept']);
		assert.equal(atQuit.status, true);
	});

	it('leaves everything in place when the rooms cannot be reset', async () => {
		const page = await settings(
			{ leave_room_command: null, reset_local_rooms: { error: 'rooms file is locked' }, quit_app: null },
			{ storage: { 'tavix.favoriteRooms.v1': '["abc"]' } }
		);
		await page.getByRole('button', { name: 'Reset…' }).click();
		await page.getByRole('button', { name: 'Reset and quit' }).click();
		await page.getByRole('dialog', { name: 'Confirm reset' }).getByText('Could not reset Tavix: rooms file is locked').waitFor();
		assert.equal(await page.evaluate(() => localStorage.getItem('tavix.favoriteRooms.v1')), '["abc"]');
		assert.equal(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), SESSION_KEY)).name, 'Ada');
		assert.deepEqual(await calls(page, 'quit_app'), []);
		assert.equal(await page.getByRole('button', { name: 'Reset and quit' }).isEnabled(), true);
	});

	it('opens the reset popover above its button near the window bottom, and closes it on Escape or a click outside', async () => {
		const page = await settings({}, { reducedMotion: 'reduce' });
		await page.getByRole('button', { name: 'About', exact: true }).click();
		const reset = page.getByRole('button', { name: 'Reset…' });
		const dialog = page.locator('[role="dialog"][aria-label="Confirm reset"]');
		assert.equal(await dialog.getAttribute('aria-hidden'), 'true');
		await reset.click();
		assert.equal(await dialog.getAttribute('data-placement'), 'above');
		const [d, b] = [await dialog.boundingBox(), await reset.boundingBox()];
		assert.ok(d.y + d.height <= b.y, 'drawn above the button');
		await page.shot('reset');
		await page.keyboard.press('Escape');
		assert.equal(await reset.getAttribute('aria-expanded'), 'false');
		await reset.click();
		assert.equal(await reset.getAttribute('aria-expanded'), 'true');
		await page.getByText('Tavix checks automatically on launch.').click();
		assert.equal(await reset.getAttribute('aria-expanded'), 'false');
		// In a window taller than the whole page there is room below.
		const tall = await settings({}, { reducedMotion: 'reduce', height: 3000 });
		await tall.getByRole('button', { name: 'Reset…' }).click();
		assert.equal(await tall.locator('[role="dialog"][aria-label="Confirm reset"]').getAttribute('data-placement'), 'below');
	});

	it('sends every name edit and colour choice through the session record', async () => {
		const page = await settings({ set_display_name: null });
		const account = section(page, 'Account');
		const field = account.getByRole('textbox', { name: 'Your name' });
		assert.equal(await field.inputValue(), 'Ada');
		await field.fill('');
		await field.pressSequentially('Bo');
		await account.getByRole('radio', { name: 'green' }).click();
		const names = (await calls(page, 'set_display_name')).map((a) => a.name);
		assert.deepEqual(names, ['', 'B', 'Bo']);
		assert.equal(await field.inputValue(), 'Bo', 'the field keeps what was typed');
		const stored = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), SESSION_KEY));
		assert.deepEqual([stored.name, stored.identity], ['Bo', 'green']);
	});

	it('checks for updates by hand and reports the outcome under its button', async () => {
		const page = await settings({ check_compatible_update_available: { status: 'up-to-date' } });
		const about = section(page, 'About');
		await about.getByRole('button', { name: 'Check for updates' }).click();
		await about.getByText('You’re on the latest version').waitFor();
		await page.evaluate(() =>
			window.__tavixMock.reply('check_compatible_update_available', () => {
				throw 'error sending request: connection refused';
			})
		);
		await about.getByRole('button', { name: 'Check for updates' }).click();
		await about.getByText(/^Could not check for updates: ./).waitFor();
		assert.equal(await about.getByRole('button', { name: 'Check for updates' }).isEnabled(), true);
	});

	it('outside the shell shows the defaults and saves server origins locally', async () => {
		const page = await settings({}, { bridge: false });
		await section(page, 'Server').getByText('This build has no token server.').waitFor();
		await section(page, 'Server').getByRole('textbox', { name: 'Token server' }).fill('https://t.example/api');
		await section(page, 'Server').getByRole('button', { name: 'Save' }).click();
		await section(page, 'Server').getByText('Joining via https://t.example.').waitFor();
		await page.getByText('Debug mode', { exact: true }).click();
		assert.equal(await page.getByRole('switch', { name: /Debug mode/ }).isChecked(), true);
		// Closing goes to the main route in the same page.
		await page.getByRole('button', { name: 'Close' }).click();
		await page.waitForURL('**/main');
		assert.deepEqual(page.errors, []);
	});
});
