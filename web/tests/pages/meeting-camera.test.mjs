// The meeting page's local camera against a mock core: turning it on draws
// the core's self-view frames (a moving bar) in the local tile and publishes;
// off stops both; a publish refused as "not in room" while the meeting
// reconnects waits for it; the failure notices and their Retry; camera
// access turned off in the system.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, launchBrowser, openPage, startServer, waitForCall } from './harness.mjs';

const ROOM = 'room-8535e993a1b76ed8a9ee59b265f53dfc';
const SESSION_KEY = 'tavix:onboarding-session:v1';
const session = JSON.stringify({ onboardingComplete: true, name: 'Ann Lee', identity: 'plum', participantId: 'p-ann' });
const record = { id: '1-0', name: ROOM, accessCode: 'abc-defg-hjk', displayName: 'Weekly sync', createdAtMs: 1, open: true };
const ann = { identity: 'p-ann', name: 'Ann Lee', isLocal: true, speaking: false, micMuted: true, paletteIndex: 0 };
const bob = { identity: 'p-bob', name: 'Bob', isLocal: false, speaking: false, micMuted: false, paletteIndex: 1 };

const replies = {
	frontend_ready: null,
	run_launch_update_check: null,
	check_camera: 'authorized',
	list_rooms: [record],
	current_room: null,
	join_room_command: record,
	room_presence: [ann, bob],
	leave_room_command: null,
	get_menubar_state: { micMuted: true },
	shared_window_ids: [],
	remote_control_allowed: true,
	list_camera_devices: [],
	camera_publish_state: { publishing: false, intended: false },
	start_camera_publish_command: { published: true },
	stop_camera_publish_command: null,
	gallery_bridge_config: { error: 'no media server in this test' }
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

async function meeting(extra = {}) {
	const context = await browser.newContext({ viewport: { width: 840, height: 560 } });
	const page = await openPage(context, `${server.origin}/meeting/${ROOM}`, {
		bridge: { label: 'main', replies: { ...replies, ...extra } },
		localStorage: { [SESSION_KEY]: session }
	});
	await page.waitForSelector('[data-route="/meeting"][data-phase="connected"]', { timeout: 60000 });
	// The core's self-view: 320 × 240 NV12 frames, black with a white bar 32
	// pixels wide that moves 16 pixels with each new frame.
	await page.evaluate(() => {
		let n = 0;
		window.__tavixMock.replyBytes('next_self_view_frame', () => {
			n++;
			const w = 320;
			const h = 240;
			const bytes = new Uint8Array(16 + w * h * 1.5);
			const view = new DataView(bytes.buffer);
			view.setUint32(0, w, true);
			view.setUint32(4, h, true);
			view.setBigUint64(8, BigInt(n * 33333), true);
			const bar = (n * 16) % (w - 32);
			for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) bytes[16 + y * w + x] = x >= bar && x < bar + 32 ? 235 : 16;
			bytes.fill(128, 16 + w * h);
			return bytes;
		});
	});
	return page;
}

const emitCore = (page, name, payload) => page.evaluate(([n, p]) => window.__tavixMock.emit(n, p), [name, payload]);
const localVideo = '[data-identity="p-ann"] video';

/** The bright columns' centre in the local tile's video, or null while it shows nothing. */
const barCentre = (page) =>
	page.evaluate((selector) => {
		const video = document.querySelector(selector);
		if (!video || video.videoWidth === 0) return null;
		const c = document.createElement('canvas');
		c.width = video.videoWidth;
		c.height = video.videoHeight;
		const g = c.getContext('2d');
		g.drawImage(video, 0, 0);
		const row = g.getImageData(0, c.height >> 1, c.width, 1).data;
		const bright = [];
		for (let x = 0; x < c.width; x++) if (row[x * 4] > 200) bright.push(x);
		const dark = row[0] < 60 || row[(c.width - 1) * 4] < 60;
		return bright.length >= 24 && bright.length <= 40 && dark ? { width: c.width, centre: (bright[0] + bright[bright.length - 1]) / 2 } : null;
	}, localVideo);

describe('meeting page: local camera', () => {
	it('shows the core self-view with its moving bar, publishes, and stops both when turned off', async () => {
		const page = await meeting();
		await page.getByRole('button', { name: 'Turn camera on' }).click();
		await page.getByRole('button', { name: 'Turn camera off' }).waitFor();
		await waitForCall(page, 'start_camera_publish_command');
		await page.waitForFunction(() => window.__tavixMock.callsOf('next_self_view_frame').length > 5);
		const seen = new Set();
		const deadline = Date.now() + 15000;
		while (seen.size < 3 && Date.now() < deadline) {
			const bar = await barCentre(page);
			if (bar) {
				assert.equal(bar.width, 320);
				seen.add(bar.centre);
			}
			await page.waitForTimeout(100);
		}
		assert.ok(seen.size >= 3, `the bar moved: ${[...seen].join(', ')}`);

		await page.getByRole('button', { name: 'Turn camera off' }).click();
		await page.getByRole('button', { name: 'Turn camera on' }).waitFor();
		await waitForCall(page, 'stop_camera_publish_command');
		await page.waitForFunction((s) => document.querySelector(s) === null, localVideo, { timeout: 5000 });
		// The pump stopped with the preview.
		const pulled = (await calls(page, 'next_self_view_frame')).length;
		await page.waitForTimeout(300);
		assert.equal((await calls(page, 'next_self_view_frame')).length, pulled);
		assert.deepEqual(page.errors, []);
	});

	it('defers a publish refused as not in room while reconnecting, and publishes once connected', async () => {
		const page = await meeting();
		// The rejoin fails until the test lets it through, so the meeting is
		// surely still connecting when the camera is turned on.
		await page.evaluate((joined) => {
			let n = 0;
			window.__tavixMock.reply('start_camera_publish_command', () => {
				if (++n === 1) throw 'not in room';
				return { published: true };
			});
			window.__tavixMock.reply('join_room_command', () => {
				if (!window.__letJoin) throw 'offline';
				return joined;
			});
		}, record);
		await emitCore(page, 'room-left', { roomName: ROOM, connectionLost: true, userLeave: false });
		await page.waitForSelector('[data-route="/meeting"][data-phase="connecting"]');
		await page.getByRole('button', { name: 'Turn camera on' }).click();
		await waitForCall(page, 'start_camera_publish_command');
		// Refused while connecting: it waits, without a notice and without asking again.
		await page.waitForTimeout(500);
		assert.equal((await calls(page, 'start_camera_publish_command')).length, 1);
		assert.equal(await page.locator('[data-notice="camera"]').count(), 0, 'no camera notice while it waits');
		assert.equal(await page.locator('[data-route="/meeting"][data-phase="connecting"]').count(), 1);
		await page.evaluate(() => (window.__letJoin = true));
		await page.waitForSelector('[data-route="/meeting"][data-phase="connected"]', { timeout: 20000 });
		await page.waitForFunction(() => window.__tavixMock.callsOf('start_camera_publish_command').length === 2, null, { timeout: 10000 });
		await page.getByRole('button', { name: 'Turn camera off' }).waitFor();
		assert.equal(await page.getByText('Camera is on, but publishing to others failed').count(), 0, 'no failure notice');
	});

	it('shows the sticky failure notices; Retry publishes again', async () => {
		const page = await meeting({ start_camera_publish_command: { error: 'not in room' } });
		await page.getByRole('button', { name: 'Turn camera on' }).click();
		const notice = page.locator('[data-notice="camera"]');
		await notice.getByText('Camera is on, but publishing to others failed').waitFor();
		await page.evaluate(() => window.__tavixMock.reply('start_camera_publish_command', () => ({ published: false })));
		await notice.getByRole('button', { name: 'Retry' }).click();
		await notice.getByText('Camera is on for you — still connecting it for others…').waitFor();
		assert.equal((await calls(page, 'start_camera_publish_command')).length, 2);

		// The core stops the publication with an error: the preview goes, the sticky notice says why.
		await emitCore(page, 'camera-publish-state', { publishing: false, error: 'camera capture stopped' });
		await notice.getByText('Camera publish failed — others can’t see your video').waitFor();
		await page.getByRole('button', { name: 'Turn camera on' }).waitFor();

		// The core publishes again (the self-heal): the preview comes back without a click.
		await emitCore(page, 'camera-publish-state', { publishing: true, error: null });
		await page.getByRole('button', { name: 'Turn camera off' }).waitFor();
		await page.waitForSelector(localVideo);
		await notice.waitFor({ state: 'detached' });
	});

	it('with camera access off names the setting and opens it, and stays off', async () => {
		const page = await meeting({ check_camera: 'denied', open_privacy_settings: null });
		await page.getByRole('button', { name: 'Turn camera on' }).click();
		const notice = page.locator('[data-notice="camera"]');
		await notice.getByText('Camera access is off — enable Tavix in Privacy & Security → Camera').waitFor();
		assert.equal(await notice.getByRole('button', { name: 'Retry' }).count(), 0);
		const opened = await waitForCall(page, 'open_privacy_settings');
		assert.deepEqual(opened[0], { which: 'camera' });
		assert.equal((await calls(page, 'start_camera_publish_command')).length, 0);
		assert.equal((await calls(page, 'next_self_view_frame')).length, 0);
		await page.getByRole('button', { name: 'Turn camera on' }).waitFor();
	});

	it('turns the camera on at once when the core already publishes it', async () => {
		const page = await meeting({ camera_publish_state: { publishing: true, intended: true } });
		await page.getByRole('button', { name: 'Turn camera off' }).waitFor();
		await page.waitForSelector(localVideo);
		assert.equal((await calls(page, 'start_camera_publish_command')).length, 0);
	});
});
