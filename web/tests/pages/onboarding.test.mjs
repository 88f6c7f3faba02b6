// Onboarding against a mock core: on Linux the checks all pass and the
// identity step follows at once; with a macOS user agent the readiness rows,
// the repair state and the restart fallback show. Set TAVIX_PAGE_SHOTS=<dir>
// to keep screenshots.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, launchBrowser, openPage, startServer, waitForCall } from './harness.mjs';

const SESSION_KEY = 'tavix:onboarding-session:v1';
const REPAIR_KEY = 'tavix:accessibility-repair:com.tavix.app:v1';
const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36';
const granted = {
	frontend_ready: null,
	check_screen_recording: true,
	check_microphone: 'authorized',
	check_camera: 'authorized',
	check_accessibility: true,
	list_rooms: [],
	current_room: null,
	list_room_occupancy: []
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

async function onboarding(replies, { storage = {}, userAgent } = {}) {
	const context = await browser.newContext({ viewport: { width: 400, height: 640 }, ...(userAgent ? { userAgent } : {}) });
	// The launch route sends an unfinished onboarding here.
	const page = await openPage(context, `${server.origin}/`, { bridge: { label: 'main', replies }, localStorage: storage });
	await page.waitForURL('**/onboarding');
	page.shot = async (name) => {
		if (process.env.TAVIX_PAGE_SHOTS) await page.screenshot({ path: `${process.env.TAVIX_PAGE_SHOTS}/${name}.png` });
	};
	return page;
}

const stored = (page) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), SESSION_KEY);

describe('onboarding', () => {
	it('on Linux goes straight to the identity step and stores a trimmed name', async () => {
		const page = await onboarding(granted);
		await page.getByRole('heading', { name: 'Pick your name and color' }).waitFor();
		assert.equal(await page.getByText('Screen Recording').count(), 0, 'no permission rows on this platform');
		await page.shot('onboarding-identity');
		const done = page.getByRole('button', { name: 'Done' });
		const name = page.getByRole('textbox', { name: 'Your name' });
		await name.fill('   ');
		assert.equal(await done.isDisabled(), true);
		await name.fill('  Ann Lee ');
		const checked = await page.getByRole('radio', { checked: true }).getAttribute('aria-label');
		await done.click();
		await page.waitForURL('**/main');
		const record = await stored(page);
		assert.equal(record.onboardingComplete, true);
		assert.equal(record.name, 'Ann Lee');
		assert.equal(record.identity, checked);
		assert.deepEqual(page.errors, []);
	});

	it('keeps a returning user colour; arrows wrap and Home/End jump', async () => {
		const page = await onboarding(granted, {
			storage: { [SESSION_KEY]: JSON.stringify({ onboardingComplete: false, name: 'Bob', identity: 'amber', participantId: 'p' }) }
		});
		const group = page.getByRole('radiogroup', { name: 'Identity color' });
		await group.waitFor();
		const selected = () => page.getByRole('radio', { checked: true }).getAttribute('aria-label');
		assert.equal(await selected(), 'amber');
		assert.equal(await page.getByRole('textbox', { name: 'Your name' }).inputValue(), 'Bob');
		await page.getByRole('radio', { name: 'amber' }).focus();
		await page.keyboard.press('End');
		assert.equal(await selected(), 'slate');
		await page.keyboard.press('ArrowRight');
		assert.equal(await selected(), 'plum');
		assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'plum');
		await page.keyboard.press('ArrowUp');
		assert.equal(await selected(), 'slate');
		await page.keyboard.press('Home');
		assert.equal(await selected(), 'plum');
		assert.equal(await page.locator('[role="radio"][tabindex="0"]').count(), 1);
	});

	it('on macOS shows the rows, a stale accessibility grant as repair, and the manual relaunch after a failed restart', async () => {
		const page = await onboarding(
			{
				...granted,
				check_screen_recording: false,
				check_camera: 'not-determined',
				check_accessibility: false,
				request_screen_recording: { granted: true, wasGranted: false, autoRelaunchRecommended: true },
				restart_app: { error: 'restart refused' }
			},
			{ userAgent: MAC_UA, storage: { [REPAIR_KEY]: '1' } }
		);
		await page.getByText('1 of 3 required ready').waitFor();
		await page.getByText('Ready when you are').waitFor();
		assert.equal(await page.getByText('after previous step').count(), 2, 'camera and accessibility wait for screen recording');
		await page.shot('onboarding-mac');
		assert.equal(await page.getByRole('button', { name: 'Continue' }).isDisabled(), true);

		await page.getByRole('button', { name: 'Set up Screen Recording' }).click();
		await waitForCall(page, 'restart_app');
		assert.deepEqual(await calls(page, 'restart_app'), [{ reason: 'permission-screenRecording-fresh-grant' }]);
		await page.getByText('Relaunch required').waitFor();
		await page.getByText('2 of 3 required ready').waitFor();
		await page.getByText('Needs repair').waitFor();
		await page.getByRole('button', { name: 'Open Accessibility Settings' }).waitFor();
		await page.shot('onboarding-mac-relaunch');
		assert.deepEqual(page.errors, []);
	});
});
