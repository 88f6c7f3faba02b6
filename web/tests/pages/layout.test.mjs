import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { calls, launchBrowser, openPage, startServer, waitForCall } from './harness.mjs';

const session = (extra = {}) => ({
	'tavix:onboarding-session:v1': JSON.stringify({ onboardingComplete: true, name: 'Ada', identity: 'plum', ...extra })
});
const base = {
	launch_location_class: 'other',
	check_screen_recording: true,
	check_microphone: 'authorized',
	check_accessibility: true,
	list_rooms: [],
	set_sentry_enabled: null,
	set_usage_stats_enabled: null,
	log_updater_event: null,
	get_build_info: { version: '0.9.38', commit: 'abc1234', buildDate: '2026-12-19', isReleaseBuild: false, cockpitPrivileged: false, bundleIdentifier: 'com.tavix.app' },
	server_settings: { inviteOrigin: null, effectiveBackendUrl: 'https://api.tavix.app', backendSource: 'default' },
	current_room: null,
	run_launch_update_check: null
};

let server;
let browser;
const shots = process.env.TAVIX_SCREENSHOTS;
before(async () => {
	server = await startServer();
	browser = await launchBrowser();
	if (shots) mkdirSync(shots, { recursive: true });
});
after(async () => {
	await browser?.close();
	await server?.close();
});

async function open(path, { replies = {}, label = 'main', seed = session(), viewport = { width: 400, height: 640 }, reducedMotion = 'reduce' } = {}) {
	const context = await browser.newContext({ viewport, reducedMotion });
	const page = await openPage(context, `${server.origin}/${path}`, { bridge: { label, replies: { ...base, ...replies } }, localStorage: seed });
	await waitForCall(page, 'frontend_ready');
	page.done = () => context.close();
	return page;
}

const toastText = (page, which = 'transient') => page.locator(`[data-toast="${which}"] .message`).textContent({ timeout: 5000 });
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__tavixMock.emit(n, p), [name, payload]);
const waitListening = (page, name) => page.waitForFunction((n) => window.__tavixMock.listening.has(n), name);

describe('root layout', () => {
	it('runs the main window start-up: seeds devices, syncs telemetry, checks for updates, shows the build', async () => {
		const page = await open('main.html', {
			seed: session({ micDeviceId: 'mic-1', cameraDeviceId: 'cam-2', cameraMode: { width: 1280, height: 720, frameRate: 30 }, sentryEnabled: false })
		});
		assert.deepEqual(await waitForCall(page, 'set_audio_devices'), [{ recordingId: 'mic-1', playoutId: null }]);
		assert.deepEqual(await calls(page, 'set_camera_device'), [{ deviceId: 'cam-2' }]);
		assert.deepEqual(await calls(page, 'set_camera_prefs'), [{ width: 1280, height: 720, frameRate: 30 }]);
		assert.deepEqual(await waitForCall(page, 'set_usage_stats_enabled'), [{ enabled: true }]);
		assert.deepEqual(await calls(page, 'set_sentry_enabled'), [{ enabled: false }]);
		// The forced launch check and the first home-route request share one check.
		await waitForCall(page, 'run_launch_update_check');
		await page.waitForTimeout(100);
		assert.equal((await calls(page, 'run_launch_update_check')).length, 1);
		assert.equal((await calls(page, 'check_compatible_update_available')).length, 0);
		const bar = page.getByRole('status', { name: 'Build version' });
		await page.waitForFunction(() => document.querySelector('[aria-label="Build version"]')?.textContent?.includes('abc1234'));
		assert.equal(await bar.textContent(), 'v0.9.38-dev · abc1234 · 2026-12-19');
		assert.equal(await page.evaluate(() => document.documentElement.dataset.platform), 'other');
		if (shots) await page.screenshot({ path: join(shots, 'layout-main.png') });
		assert.deepEqual(page.errors, []);
		await page.done();
	});

	it('keeps overlays and other windows out of the start-up work', async () => {
		const overlay = await open('hover-tab.html', { label: 'hover-tab', seed: session({ micDeviceId: 'mic-1' }) });
		await overlay.waitForTimeout(150);
		for (const name of ['get_build_info', 'set_sentry_enabled', 'set_audio_devices', 'run_launch_update_check']) {
			assert.equal((await calls(overlay, name)).length, 0, name);
		}
		assert.equal(await overlay.locator('[aria-label="Build version"]').count(), 0);
		await overlay.done();
		const settings = await open('settings.html', { label: 'settings', seed: session({ micDeviceId: 'mic-1' }) });
		await waitForCall(settings, 'get_build_info');
		await settings.waitForTimeout(150);
		assert.equal((await calls(settings, 'set_audio_devices')).length, 0);
		assert.equal((await calls(settings, 'run_launch_update_check')).length, 0);
		await settings.done();
	});

	it('keeps the build defaults when the build information cannot be read', async () => {
		const page = await open('main.html', { replies: { get_build_info: { error: 'no' } } });
		await page.waitForTimeout(100);
		assert.equal(await page.getByRole('status', { name: 'Build version' }).textContent(), 'v0.1.0-dev · dev · dev');
		await page.done();
	});
});

describe('toasts', () => {
	it('turn resilience, share and connection events into notices', async () => {
		const page = await open('settings.html', { label: 'settings' });
		await waitListening(page, 'room-left');
		await waitListening(page, 'share-error');
		await emit(page, 'resilience-event', { kind: 'reconnecting' });
		assert.equal(await toastText(page), 'Reconnecting…');
		assert.equal(await page.locator('[data-toast="transient"] .dismiss').count(), 0);
		await emit(page, 'share-error', { windowId: 3, wasStarting: true, error: 'no frames arrived' });
		assert.equal(await toastText(page), 'Could not share window - no frames arrived');
		await emit(page, 'room-left', { roomName: 'other-room', connectionLost: true });
		assert.equal(await toastText(page), 'Disconnected — connection lost');
		// The dismiss button takes the pointer even though the column lets it through.
		await emit(page, 'resilience-event', { kind: 'micDeviceFailed', message: 'Microphone unplugged' });
		await page.locator('[data-toast="transient"] .dismiss').click();
		await page.waitForSelector('[data-toast="transient"]', { state: 'detached' });
		await page.done();
	});

	it('hide an auto toast after 4 s', async () => {
		const page = await open('settings.html', { label: 'settings' });
		await waitListening(page, 'resilience-event');
		// Timed from before the event: the toast shows after it, and a loaded
		// machine may take a while to report that it did.
		const shown = Date.now();
		await emit(page, 'resilience-event', { kind: 'reconnected', message: 'Reconnected' });
		assert.equal(await toastText(page), 'Reconnected');
		await page.waitForSelector('[data-toast="transient"]', { state: 'detached', timeout: 8000 });
		assert.ok(Date.now() - shown >= 3500, 'stayed about 4 s');
		await page.done();
	});

	it('switch from a silent microphone through the core', async () => {
		const page = await open('settings.html', { label: 'settings', replies: { switch_from_silent_mic: { error: 'device busy' } } });
		await waitListening(page, 'resilience-event');
		await emit(page, 'resilience-event', { kind: 'micSilentOffer', silentDevice: 'Headset', deviceName: 'Built-in', silentDeviceId: 's1', deviceId: 'd2' });
		assert.equal(await toastText(page), 'No sound from Headset — switch to Built-in?');
		// A long notice uses the width of a narrow window instead of wrapping letter by letter.
		const box = await page.locator('[data-toast="transient"] .message').boundingBox();
		assert.ok(box.width >= 150 && box.height < 60, JSON.stringify(box));
		await page.getByRole('button', { name: 'Switch' }).click();
		assert.deepEqual(await waitForCall(page, 'switch_from_silent_mic'), [{ silentDeviceId: 's1', deviceId: 'd2' }]);
		await page.waitForFunction(() => document.querySelector('[data-toast="transient"] .message')?.textContent === 'Could not switch microphone: device busy');
		await page.done();
	});
});

describe('update notice', () => {
	it('offers a found update and installs it from the toast', async () => {
		const page = await open('main.html', {
			viewport: { width: 840, height: 560 },
			replies: {
				run_launch_update_check: { status: 'available', version: '1.0.0' },
				download_and_install_compatible_update: { status: 'installed', version: '1.0.0' },
				'plugin:process|restart': null
			}
		});
		assert.equal(await toastText(page, 'update'), 'Update 1.0.0 ready — restart to install');
		if (shots) await page.screenshot({ path: join(shots, 'update-available.png') });
		await page.getByRole('button', { name: 'Restart now' }).click();
		await waitForCall(page, 'plugin:process|restart');
		assert.equal(await toastText(page, 'update'), 'Update installed — relaunching…');
		await page.waitForSelector('[data-toast="update"]', { state: 'detached', timeout: 4000 });
		const steps = (await calls(page, 'log_updater_event')).map((s) => s.message);
		assert.deepEqual(steps.slice(-3), ['explicit install start (toast)', 'downloading', 'installed; relaunching']);
		await page.done();
	});

	it('shows a failed manual check with its advice, offers the installer for an incompatible one, and resets on dismiss', async () => {
		const page = await open('main.html', {
			viewport: { width: 840, height: 560 },
			replies: { run_launch_update_check: { error: 'update is incompatible with this CPU architecture' }, 'plugin:opener|open_url': null }
		});
		assert.equal(await toastText(page, 'update'), "This update isn't compatible with this device");
		if (shots) await page.screenshot({ path: join(shots, 'update-failed.png') });
		await page.getByRole('button', { name: 'Download installer' }).click();
		assert.deepEqual(await waitForCall(page, 'plugin:opener|open_url'), [{ url: 'https://tavix.app/api/download?platform=linux' }]);
		await page.locator('[data-toast="update"] .dismiss').click();
		await page.waitForSelector('[data-toast="update"]', { state: 'detached' });
		await page.done();
	});
});

describe('context menu and tooltips', () => {
	it('offers edit items in a text field and nothing on a plain label', async () => {
		const page = await open('settings.html', { label: 'settings' });
		await page.evaluate(() => {
			const field = document.createElement('input');
			field.id = 'probe-field';
			const label = document.createElement('p');
			label.id = 'probe-label';
			label.textContent = 'A read-only label';
			label.style.cssText = 'position:fixed;top:200px;left:20px;z-index:5';
			field.style.cssText = 'position:fixed;top:100px;left:20px;z-index:5';
			document.body.append(field, label);
		});
		await page.click('#probe-label', { button: 'right' });
		assert.equal(await page.locator('[role="menu"]').count(), 0);
		await page.click('#probe-field', { button: 'right' });
		const items = page.locator('[role="menuitem"]');
		assert.deepEqual(await items.allTextContents(), ['Cut Ctrl+X', 'Copy Ctrl+C', 'Paste Ctrl+V', 'Select all Ctrl+A']);
		assert.deepEqual(await items.evaluateAll((els) => els.map((e) => e.disabled)), [true, true, false, false]);
		assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Paste Ctrl+V');
		await page.keyboard.press('ArrowDown');
		assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Select all Ctrl+A');
		await page.keyboard.press('ArrowDown');
		assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Paste Ctrl+V');
		await page.keyboard.press('Escape');
		assert.equal(await page.locator('[role="menu"]').count(), 0);
		assert.equal(await page.evaluate(() => document.activeElement?.id), 'probe-field');
		await page.done();
	});

	it('stays inside the window near its edge and selects all from the menu', async () => {
		const page = await open('settings.html', { label: 'settings' });
		await page.evaluate(() => {
			const field = document.createElement('textarea');
			field.id = 'probe';
			field.value = 'hello world';
			field.style.cssText = 'position:fixed;right:0;bottom:0;width:60px;height:40px;z-index:5';
			document.body.append(field);
		});
		await page.click('#probe', { button: 'right', position: { x: 55, y: 35 } });
		const box = await page.locator('[role="menu"]').boundingBox();
		assert.ok(box.x + box.width <= 400 - 8 + 0.5 && box.y + box.height <= 640 - 8 + 0.5, JSON.stringify(box));
		await page.getByRole('menuitem', { name: /Select all/ }).click();
		assert.deepEqual(
			await page.evaluate(() => [
				document.activeElement?.id,
				window.getSelection()?.toString() || document.activeElement.value.slice(document.activeElement.selectionStart, document.activeElement.selectionEnd)
			]),
			['probe', 'hello world']
		);
		await page.done();
	});

	it('pastes over the remembered selection when the document refuses the paste command', async () => {
		const page = await open('settings.html', { label: 'settings' });
		await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
		await page.evaluate(async () => {
			const field = document.createElement('input');
			field.id = 'probe';
			field.value = 'hello world';
			field.style.cssText = 'position:fixed;top:100px;left:20px;z-index:5';
			field.addEventListener('input', () => (window.__inputs = (window.__inputs ?? 0) + 1));
			document.body.append(field);
			await navigator.clipboard.writeText('there');
		});
		// A right click inside a selection keeps it; a bare contextmenu event stands for that.
		await page.evaluate(() => {
			const field = document.getElementById('probe');
			field.focus();
			field.setSelectionRange(6, 11);
			field.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 60, clientY: 110 }));
		});
		await page.getByRole('menuitem', { name: /Paste/ }).click();
		await page.waitForFunction(() => document.getElementById('probe').value === 'hello there');
		assert.deepEqual(await page.evaluate(() => [document.getElementById('probe').selectionStart, window.__inputs]), [11, 1]);
		await page.done();
	});

	it('removes native tooltips except where an element opts in', async () => {
		const page = await open('settings.html', { label: 'settings' });
		await page.evaluate(() => {
			const outer = document.createElement('div');
			outer.title = 'outer';
			outer.id = 'outer';
			outer.style.cssText = 'position:fixed;top:50px;left:50px;width:200px;height:200px;z-index:5';
			const inner = document.createElement('button');
			inner.title = 'inner';
			inner.id = 'inner';
			inner.setAttribute('data-allow-native-tooltip', '');
			inner.textContent = 'x';
			outer.append(inner);
			document.body.append(outer);
		});
		await page.hover('#inner');
		assert.deepEqual(await page.evaluate(() => [document.getElementById('inner').title, document.getElementById('outer').hasAttribute('title')]), ['inner', false]);
		await page.done();
	});
});
