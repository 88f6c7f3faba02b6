// The settings window's Devices section against a mock core, in Chromium with
// its fake camera: the list boxes' keyboard and placement, the device lists
// and their failures, the camera modes, and the preview with the meeting's
// camera.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, launchBrowser, openPage, startServer, waitForCall } from './harness.mjs';

const SESSION_KEY = 'tavix:onboarding-session:v1';
const mode = (width, height, frameRateNumerator, frameRateDenominator = 1) => ({ width, height, frameRateNumerator, frameRateDenominator });
const core = {
	frontend_ready: null,
	check_camera: 'authorized',
	debug_mode_settings: { enabled: false },
	server_settings: { backendUrl: null, inviteOrigin: null, effectiveBackendUrl: null, effectiveInviteOrigin: 'https://meet.tavix.app', backendSource: 'none' },
	get_build_info: { version: '0.9.38', commit: 'a1b2c3d', buildDate: '2026-12-01', isReleaseBuild: false, cockpitPrivileged: false, bundleIdentifier: 'com.tavix.app' },
	list_audio_devices: {
		recording: [
			{ id: 'usb', name: 'USB Mic' },
			{ id: 'hdmi', name: 'HDMI Mic' }
		],
		playout: [
			{ id: 'spk', name: 'Desk Speakers' },
			{ id: 'hp', name: 'Headphones' }
		]
	},
	set_audio_devices: { micApplied: false, speakerApplied: false, inRoom: true, micError: 'no live microphone track', speakerError: null },
	list_camera_devices: [{ id: 'cam1', name: 'Fake Webcam' }],
	list_camera_modes: [mode(1280, 720, 30000, 1001), mode(640, 480, 30)],
	set_camera_prefs: { applied: false, inRoom: false },
	set_camera_device: { applied: true, inRoom: true, usedDefaultFallback: false },
	camera_publish_state: { publishing: false, intended: false },
	log_camera_preview_state: null
};

let server;
let browser;
before(async () => {
	server = await startServer();
	browser = await launchBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream']);
});
after(async () => {
	await browser?.close();
	await server?.close();
});

async function settings(replies = {}, { record = {}, height = 720 } = {}) {
	const context = await browser.newContext({ viewport: { width: 480, height } });
	await context.grantPermissions(['camera'], { origin: server.origin });
	const page = await openPage(context, `${server.origin}/settings.html`, {
		bridge: { label: 'settings', replies: { ...core, ...replies } },
		localStorage: { [SESSION_KEY]: JSON.stringify({ onboardingComplete: true, name: 'Ada', identity: 'blue', ...record }) }
	});
	await page.getByRole('navigation', { name: 'Settings sections' }).waitFor();
	return page;
}

const trigger = (page, label) => page.getByRole('button', { name: new RegExp(`^${label}: `) });
const stored = (page) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), SESSION_KEY);
const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent?.trim());

describe('settings devices', () => {
	it('an unplugged microphone shows as not connected, is stepped over by the keys, and cannot be chosen again', async () => {
		const page = await settings({}, { record: { micDeviceId: 'gone' } });
		const mic = trigger(page, 'Microphone');
		await page.getByRole('button', { name: 'Microphone: Saved device not connected' }).waitFor();
		await mic.focus();
		await page.keyboard.press('ArrowDown');
		const list = page.getByRole('listbox', { name: 'Microphone devices' });
		await list.waitFor();
		assert.equal(await focusedText(page), 'USB Mic');
		// Up from the first real device passes the greyed-out marker and wraps.
		await page.keyboard.press('ArrowUp');
		assert.equal(await focusedText(page), 'HDMI Mic');
		await page.keyboard.press('Home');
		assert.equal(await focusedText(page), 'USB Mic');
		assert.equal(await list.getByRole('option', { name: 'Saved device not connected' }).getAttribute('aria-disabled'), 'true');
		await page.keyboard.press('Escape');
		await list.waitFor({ state: 'detached' });
		assert.equal(await mic.evaluate((e) => e === document.activeElement), true, 'focus back on the trigger');

		await mic.click();
		await list.getByRole('option', { name: 'HDMI Mic' }).click();
		assert.deepEqual(await waitForCall(page, 'set_audio_devices'), [{ recordingId: 'hdmi', playoutId: null }]);
		await page.getByTestId('microphone-note').filter({ hasText: 'Saved — microphone isn’t active in this meeting (check mic permission)' }).waitFor();
		assert.equal((await stored(page)).micDeviceId, 'hdmi');
		await page.getByRole('button', { name: 'Microphone: HDMI Mic' }).waitFor();
		await mic.click();
		assert.equal(await list.getByRole('option', { name: 'Saved device not connected' }).count(), 0);
		// A click outside closes the list.
		await page.mouse.click(5, 5);
		await list.waitFor({ state: 'detached' });

		await trigger(page, 'Speaker').click();
		await page.getByRole('listbox', { name: 'Speaker devices' }).getByRole('option', { name: 'Headphones' }).click();
		assert.deepEqual((await calls(page, 'set_audio_devices')).at(-1), { recordingId: null, playoutId: 'hp' });
		await page.getByTestId('speaker-note').filter({ hasText: 'Could not switch speaker: unknown error' }).waitFor();
	});

	it('opens the list above a trigger near the bottom of the body and below one near the top', async () => {
		const page = await settings({}, { height: 520 });
		const speaker = trigger(page, 'Speaker');
		await page.getByRole('button', { name: 'Speaker: Desk Speakers' }).waitFor();
		// Bring the speaker row to the very bottom of the scrolling body.
		await page.evaluate(() => {
			const body = document.querySelector('[data-settings-body]');
			const t = document.getElementById('speaker-device-trigger');
			body.scrollTop += t.getBoundingClientRect().bottom - body.getBoundingClientRect().bottom + 8;
		});
		await speaker.click();
		const placed = await page.evaluate(() => {
			const list = document.getElementById('speaker-device-options');
			const t = document.getElementById('speaker-device-trigger').getBoundingClientRect();
			const b = document.querySelector('[data-settings-body]').getBoundingClientRect();
			return {
				above: list.getBoundingClientRect().bottom <= t.top,
				max: parseFloat(list.style.maxHeight),
				room: Math.min(220, Math.max(72, Math.floor(t.top - b.top - 6)))
			};
		});
		assert.equal(placed.above, true, JSON.stringify(placed));
		assert.equal(placed.max, placed.room, JSON.stringify(placed));
		await page.keyboard.press('Escape');
		await page.evaluate(() => (document.querySelector('[data-settings-body]').scrollTop = 0));
		await trigger(page, 'Camera').click();
		const below = await page.evaluate(() => {
			const list = document.getElementById('camera-device-options');
			return list.getBoundingClientRect().top >= document.getElementById('camera-device-trigger').getBoundingClientRect().bottom;
		});
		assert.equal(below, true);
	});

	it('a failed list load disables its selects and shows the error; the others keep working', async () => {
		const page = await settings({ list_audio_devices: { error: 'pulse is down' } });
		await page.getByText('Could not load audio devices: pulse is down').waitFor();
		assert.equal(await trigger(page, 'Microphone').isDisabled(), true);
		assert.equal(await trigger(page, 'Speaker').isDisabled(), true);
		await page.getByRole('button', { name: 'Camera: Fake Webcam' }).waitFor();
		assert.equal(await trigger(page, 'Camera').isEnabled(), true);
		await page.context().close();

		const cams = await settings({ list_camera_devices: { error: 'no v4l2' } });
		await cams.getByText('Could not load cameras: no v4l2').waitFor();
		assert.equal(await trigger(cams, 'Camera').isDisabled(), true);
		assert.equal(await trigger(cams, 'Camera resolution').isDisabled(), true);
		await cams.getByRole('button', { name: 'Microphone: USB Mic' }).waitFor();
		assert.equal(await trigger(cams, 'Microphone').isEnabled(), true);
	});

	it('a saved 4K on a camera without it falls back to auto; 720p is offered at 30 fps from 29.97', async () => {
		const page = await settings({}, { record: { cameraMode: { width: 3840, height: 2160, frameRate: 30 } } });
		assert.deepEqual(await waitForCall(page, 'set_camera_prefs'), [{ width: null, height: null, frameRate: null }]);
		await page.getByRole('button', { name: 'Camera resolution: Auto (best)' }).waitFor();
		assert.equal((await stored(page)).cameraMode, null);
		await page.getByText('Saved — applies when you join a room').waitFor();
		await trigger(page, 'Camera resolution').click();
		const res = page.getByRole('listbox', { name: 'Camera resolution devices' });
		assert.equal(await res.getByRole('option', { name: '4K (2160p)' }).getAttribute('aria-disabled'), 'true');
		await res.getByRole('option', { name: '4K (2160p)' }).click({ force: true });
		assert.equal(await res.isVisible(), true, 'a greyed-out option is not taken');
		await res.getByRole('option', { name: '720p' }).click();
		await page.getByRole('button', { name: 'Camera frame rate: 30 fps' }).waitFor();
		assert.deepEqual((await calls(page, 'set_camera_prefs')).at(-1), { width: 1280, height: 720, frameRate: 30 });
		await page.getByText('Greyed-out modes are not supported by this camera.').waitFor();
		assert.deepEqual((await stored(page)).cameraMode, { width: 1280, height: 720, frameRate: 30 });
	});

	it('previews the fake camera, gives way to the meeting camera and returns after it', async () => {
		const page = await settings();
		const video = page.getByTestId('camera-preview').locator('video');
		await video.waitFor();
		await page.waitForFunction(() => {
			const v = document.querySelector('[data-testid="camera-preview"] video');
			return v && v.srcObject && v.videoWidth > 0;
		});
		assert.deepEqual((await waitForCall(page, 'log_camera_preview_state'))[0], { state: 'acquired', reason: null });
		await page.waitForFunction(() => window.__tavixMock.listening.has('camera-intent-changed'));
		await page.evaluate(() => window.__tavixMock.emit('camera-intent-changed', { intended: true }));
		await page.getByText('Camera in use by your meeting').waitFor();
		await page.getByText('preview stays off while your camera is on in a meeting').waitFor();
		assert.ok((await calls(page, 'log_camera_preview_state')).some((c) => c.state === 'released' && c.reason === 'meeting-camera'));
		assert.equal(await video.count(), 0);
		// Another "on" changes nothing; the meeting's camera going off brings the preview back.
		await page.evaluate(() => window.__tavixMock.emit('camera-publish-state', { publishing: true }));
		await page.evaluate(() => window.__tavixMock.emit('camera-publish-state', { publishing: false }));
		await video.waitFor();
		assert.equal((await calls(page, 'log_camera_preview_state')).filter((c) => c.state === 'released').length, 1);

		// Choosing a camera switches it in the core and restarts the preview.
		await trigger(page, 'Camera').click();
		await page.getByRole('listbox', { name: 'Camera devices' }).getByRole('option', { name: 'Fake Webcam' }).click();
		assert.deepEqual(await waitForCall(page, 'set_camera_device'), [{ deviceId: 'cam1' }]);
		await page.getByText('Switched camera', { exact: true }).waitFor();
		await video.waitFor();
	});

	it('the preview stays off while the meeting uses the camera from the start, and a browser that never answers times out', async () => {
		const busy = await settings({ camera_publish_state: { publishing: true, intended: true } });
		await busy.getByText('Camera in use by your meeting').waitFor();
		assert.equal((await calls(busy, 'log_camera_preview_state')).length, 0);
		await busy.context().close();

		const context = await browser.newContext({ viewport: { width: 480, height: 720 } });
		await context.addInitScript(() => {
			// A camera that answers only after the page gave up on it.
			window.__late = [];
			navigator.mediaDevices.getUserMedia = (c) =>
				new Promise((resolve) => {
					setTimeout(() => resolve(window.__fakeStream(c)), 10400);
				});
			window.__fakeStream = () => {
				const canvas = document.createElement('canvas');
				const stream = canvas.captureStream(5);
				window.__late.push(stream);
				return stream;
			};
		});
		const page = await openPage(context, `${server.origin}/settings.html`, {
			bridge: { label: 'settings', replies: core },
			localStorage: { [SESSION_KEY]: JSON.stringify({ onboardingComplete: true, name: 'Ada', identity: 'blue' }) }
		});
		await page.getByText('camera request timed out').waitFor({ timeout: 15000 });
		assert.ok((await calls(page, 'log_camera_preview_state')).some((c) => c.state === 'failed' && c.reason === 'TimeoutError'));
		await page.waitForFunction(() => window.__late.length > 0, null, { timeout: 5000 });
		await page.waitForFunction(() => window.__late[0].getTracks().every((t) => t.readyState === 'ended'));
		assert.equal(await page.getByTestId('camera-preview').locator('video').count(), 0);
	});
});
