// The Plugins section of the settings window against a mock core: the
// installed list with its switches, details and removal, and the registry
// browser with its states, consent panel, installation and failures.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { calls, launchBrowser, startServer } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const mockSource = (await readFile(join(here, '../../src/lib/bridge/mock-bridge.js'), 'utf8')).replace(/^export /m, '');
const SESSION_KEY = 'tavix:onboarding-session:v1';
const ENABLED_KEY = 'tavix.plugins.enabled.v1';

const manifest = (id, name, version, permissions = []) => ({
	manifestVersion: 1,
	id,
	version,
	name,
	description: `${name} does things`,
	apiVersion: 1,
	minHostVersion: '0.9.0',
	scope: 'meeting',
	entry: 'main.js',
	permissions
});
const bundle = (m) => JSON.stringify({ manifest: m, files: { 'main.js': 'export {}' } });
const record = (version, source = 'registry', enabled = true) => ({ version, enabled, source, grantedPermissions: [], installedAtMs: 1 });
const version = (v, over = {}) => ({
	version: v,
	minHostVersion: '0.9.0',
	apiVersion: 1,
	permissions: ['ui:toast', 'chat:post'],
	bundleUrl: 'https://reg.example/b.json',
	sigUrl: 'https://reg.example/b.json.minisig',
	sha256: 'a'.repeat(64),
	size: 10,
	verified: true,
	...over
});
const entry = (id, name, versions, latest = versions[0].version) => ({ id, name, description: '', publisher: 'Acme', latest, versions });
const index = (plugins) => ({ index: { schemaVersion: 1, generatedAt: '2026-06-01T00:00:00Z', plugins }, trustedComment: 't', registryUrl: 'https://reg.example' });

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

// `installed`: id -> {record, manifest}; `registry`: the index reply, an
// {error} reply, or null for a build without one.
async function open({ installed = {}, registry = null, storage = {} } = {}) {
	const context = await browser.newContext({ viewport: { width: 520, height: 900 } });
	const page = await context.newPage();
	await page.addInitScript(
		(entries) => {
			for (const [k, v] of Object.entries(entries)) window.localStorage.setItem(k, v);
		},
		{ [SESSION_KEY]: JSON.stringify({ onboardingComplete: true, name: 'Ada', identity: 'blue' }), ...storage }
	);
	const replies = {
		frontend_ready: null,
		check_camera: 'authorized',
		debug_mode_settings: { enabled: false },
		get_build_info: { version: '0.9.38', commit: 'a1b2c3d', buildDate: '2026-12-01', isReleaseBuild: false, cockpitPrivileged: false, bundleIdentifier: 'com.tavix.app' },
		plugin_registry_status: registry ? { configured: true, url: 'https://reg.example' } : { configured: false, url: null },
		plugin_set_installed_enabled: null,
		plugin_uninstall: null
	};
	if (registry) replies.plugin_registry_index = registry;
	await page.addInitScript(`${mockSource}\ninstallMockBridge(window, ${JSON.stringify({ label: 'settings', replies })});`);
	await page.addInitScript(
		(store) => {
			window.__plugins = store;
			window.__tavixMock.reply('plugin_list_installed', () => ({ plugins: Object.fromEntries(Object.entries(window.__plugins).map(([id, p]) => [id, p.record])) }));
			window.__tavixMock.reply('plugin_read_bundle', ({ pluginId }) => window.__plugins[pluginId].bundle);
		},
		Object.fromEntries(Object.entries(installed).map(([id, p]) => [id, { record: p.record, bundle: bundle(p.manifest) }]))
	);
	const errors = [];
	page.on('pageerror', (e) => errors.push(e));
	await page.goto(`${server.origin}/settings.html`);
	page.errors = errors;
	await page.getByRole('heading', { name: 'Plugins', exact: true }).waitFor();
	return page;
}

const section = (page) => page.locator('section[aria-labelledby="settings-plugins"]');

describe('plugins section', () => {
	it('lists the installed plug-ins with their switches, details and removal; no registry, no browser', async () => {
		const page = await open({
			installed: {
				'acme.board': { record: record('1.2.0', 'registry', false), manifest: manifest('acme.board', 'Board', '1.2.0', ['ui:toast', 'net:fetch:*.example.org:8443']) },
				'acme.dev': { record: record('0.1.0', 'dev'), manifest: manifest('acme.dev', 'Aardvark', '0.1.0') }
			}
		});
		const list = section(page).getByRole('list', { name: 'Installed plugins' });
		await list.getByText('Board', { exact: true }).waitFor();
		assert.deepEqual(await list.locator(':scope > li .name').allTextContents(), ['Aardvark', 'Board', 'Reactions', 'Timer']);
		assert.match(await list.locator(':scope > li').nth(1).textContent(), /Board\s+Registry\s+v1\.2\.0/);
		assert.equal(await section(page).getByRole('heading', { name: 'Get plugins' }).count(), 0);
		await section(page).getByText('Plugins add features to Tavix without adding them to the app itself. Changes apply the next time you join a meeting.').waitFor();

		const details = list.locator(':scope > li').nth(1).getByRole('button', { name: 'What it can do (2)' });
		assert.equal(await details.getAttribute('aria-expanded'), 'false');
		assert.equal(await details.getAttribute('aria-controls'), 'plugin-permissions-acme.board');
		await details.click();
		assert.deepEqual(await page.locator('[id="plugin-permissions-acme.board"] li').allTextContents(), ['Show short notices', 'Contact *.example.org:8443']);
		await section(page).getByRole('button', { name: 'Hide details' }).click();
		assert.equal(await page.locator('[id="plugin-permissions-acme.board"]').count(), 0);
		await section(page).getByRole('button', { name: 'What it can do (0)' }).click();
		assert.equal(await page.locator('[id="plugin-permissions-acme.dev"] li').count(), 0);

		// A click on the text toggles the switch; the core hears of installed plug-ins.
		await list.locator(':scope > li').nth(1).getByText('Board does things').click();
		assert.deepEqual(await calls(page, 'plugin_set_installed_enabled'), [{ pluginId: 'acme.board', enabled: true }]);
		assert.deepEqual(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), ENABLED_KEY)), { 'acme.board': true });

		await page.evaluate(() => delete window.__plugins['acme.dev']);
		await section(page).getByRole('button', { name: 'Remove Aardvark' }).click();
		await list.getByText('Aardvark', { exact: true }).waitFor({ state: 'detached' });
		assert.deepEqual(await calls(page, 'plugin_uninstall'), [{ pluginId: 'acme.dev' }]);
		assert.deepEqual(page.errors, []);
	});

	it('shows the failures of a switch and of a removal', async () => {
		const page = await open({ installed: { 'acme.board': { record: record('1.2.0'), manifest: manifest('acme.board', 'Board', '1.2.0') } } });
		await page.evaluate(() => {
			window.__tavixMock.reply('plugin_set_installed_enabled', () => {
				throw 'plugin store is not initialized';
			});
			window.__tavixMock.reply('plugin_uninstall', () => {
				throw 'rename into /x: No space left on device';
			});
		});
		await section(page).locator('li', { hasText: 'Board' }).locator('input[type=checkbox]').click();
		await section(page).getByText('Could not save that change: plugin store is not initialized').waitFor();
		await section(page).getByRole('button', { name: 'Remove Board' }).click();
		await section(page).getByText('Could not remove that plugin: rename into /x: No space left on device').waitFor();
		assert.equal(await section(page).getByText('Board', { exact: true }).count(), 1);
	});

	it('lists the built-ins, which switch off on this device alone and cannot be removed', async () => {
		const page = await open();
		const list = section(page).getByRole('list', { name: 'Installed plugins' });
		await list.getByText('Timer', { exact: true }).waitFor();
		assert.equal(await section(page).getByText('No plugins installed.').count(), 0);
		const reactions = list.locator(':scope > li', { hasText: 'Reactions' });
		assert.match(await reactions.textContent(), /Reactions\s+Built-in\s+v1\.0\.0/);
		assert.equal(
			await section(page)
				.getByRole('button', { name: /^Remove / })
				.count(),
			0
		);
		await reactions.locator('input[type=checkbox]').click();
		assert.deepEqual(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), ENABLED_KEY)), { 'tavix.reactions': false });
		assert.deepEqual(await calls(page, 'plugin_set_installed_enabled'), []);
		assert.deepEqual(page.errors, []);
	});

	it('offers registry plug-ins by state and installs after consent', async () => {
		const page = await open({
			installed: { 'acme.notes': { record: record('1.0.0'), manifest: manifest('acme.notes', 'Notes', '1.0.0') } },
			registry: index([
				entry('acme.board', 'Board', [version('1.0.0'), version('1.1.0', { permissions: ['chat:read'] })]),
				entry('acme.notes', 'Notes', [version('1.0.0')]),
				entry('acme.future', 'Future', [version('2.0.0', { minHostVersion: '9.0.0' })]),
				entry('acme.raw', 'Raw', [version('0.1.0', { verified: false })]),
				entry('acme.poll', 'Poll', [version('0.3.0', { permissions: [] })])
			])
		});
		const browserList = section(page).getByRole('list', { name: 'Registry plugins' });
		await browserList.waitFor();
		await section(page).getByRole('heading', { name: 'Get plugins' }).waitFor();
		const rows = browserList.locator(':scope > li');
		assert.match(await rows.nth(0).textContent(), /Board\s+by Acme\s+v1\.0\.0/);
		assert.match(await rows.nth(1).textContent(), /Installed/);
		assert.match(await rows.nth(2).textContent(), /Needs newer Tavix/);
		assert.equal(await rows.nth(2).getByRole('button').count(), 0);
		assert.match(await rows.nth(3).textContent(), /Awaiting review/);

		await rows.nth(0).getByRole('button', { name: 'Install', exact: true }).click();
		await rows.nth(0).getByText('Board will be able to:').waitFor();
		assert.deepEqual(await rows.nth(0).locator('.consent li').allTextContents(), ['Show short notices', 'Post in the meeting chat, marked as coming from this plugin']);
		// Another row's Install moves the panel there.
		await rows.nth(4).getByRole('button', { name: 'Install', exact: true }).click();
		await rows.nth(4).getByText('Poll will be able to:').waitFor();
		assert.equal(await rows.nth(0).getByText('Board will be able to:').count(), 0);
		await rows.nth(4).getByRole('button', { name: 'Not now' }).click();
		assert.equal(await page.getByText('Poll will be able to:').count(), 0);

		// A refused installation keeps the panel open with its error.
		await page.evaluate(() =>
			window.__tavixMock.reply('plugin_install_from_registry', () => {
				throw 'bundle sha256 does not match the index';
			})
		);
		await rows.nth(0).getByRole('button', { name: 'Install', exact: true }).click();
		await rows.nth(0).getByRole('button', { name: 'Install Board' }).click();
		await rows.nth(0).getByText('bundle sha256 does not match the index').waitFor();
		await rows.nth(0).getByText('Board will be able to:').waitFor();

		await page.evaluate(
			(b) => {
				window.__tavixMock.reply('plugin_install_from_registry', ({ pluginId, version }) => {
					window.__plugins[pluginId] = { record: { version, enabled: true, source: 'registry', grantedPermissions: ['ui:toast'], installedAtMs: 2 }, bundle: b };
					return window.__plugins[pluginId].record;
				});
			},
			bundle(manifest('acme.board', 'Board', '1.0.0', ['ui:toast', 'chat:post']))
		);
		await rows.nth(0).getByRole('button', { name: 'Install Board' }).click();
		await rows.nth(0).getByText('Installed', { exact: true }).waitFor();
		assert.deepEqual((await calls(page, 'plugin_install_from_registry')).at(-1), { pluginId: 'acme.board', version: '1.0.0' });
		await section(page).getByRole('list', { name: 'Installed plugins' }).getByText('Board', { exact: true }).waitFor();
		assert.equal(await page.getByText('Board will be able to:').count(), 0);
		assert.deepEqual(page.errors, []);
	});

	it('a newer compatible version offers an update', async () => {
		const page = await open({
			installed: { 'acme.notes': { record: record('1.0.0'), manifest: manifest('acme.notes', 'Notes', '1.0.0') } },
			registry: index([entry('acme.notes', 'Notes', [version('1.0.0'), version('1.1.0')], '1.1.0')])
		});
		await section(page).getByRole('button', { name: 'Update', exact: true }).waitFor();
	});

	it('a rejected index shows the first error and loads again on Try again', async () => {
		const page = await open({ registry: index([entry('acme.board', 'Board', [version('1.0.0')], '2.0.0')]) });
		await section(page).getByText('Could not load the plugin registry: registry index rejected: plugins[0]: latest 2.0.0 is not among versions').waitFor();
		await page.evaluate((good) => window.__tavixMock.reply('plugin_registry_index', () => good), index([]));
		await section(page).getByRole('button', { name: 'Try again' }).click();
		await section(page).getByText('The registry has no plugins yet.').waitFor();
	});
});
