import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, startServer, waitForRoute } from './harness.mjs';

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

const tokens = (page, names) =>
	page.evaluate((list) => {
		const style = getComputedStyle(document.documentElement);
		return Object.fromEntries(list.map((n) => [n, style.getPropertyValue(n).trim()]));
	}, names);

// The home view renders only once onboarding is done, and stays only while the
// core reports every permission granted: with no answer it sends the page to
// onboarding a moment after it showed.
const onboarded = { 'tavix:onboarding-session:v1': JSON.stringify({ onboardingComplete: true, name: 'Ada', identity: 'plum' }) };
const home = { label: 'main', replies: { check_screen_recording: true, check_microphone: 'authorized', check_accessibility: true, list_rooms: [] } };

async function openHome(context, what) {
	const page = await openPage(context, `${server.origin}/main.html`, { bridge: home, localStorage: onboarded });
	await waitForRoute(page, '/main', what);
	return page;
}

const MOTION = ['--motion-fast', '--motion-enter', '--motion-layout', '--motion-distance', '--press-scale', '--motion-tooltip-delay'];

describe('design tokens', () => {
	it('run at their durations normally and at zero under reduced motion', async () => {
		for (const [reducedMotion, expected] of [
			[
				'no-preference',
				{ '--motion-fast': '0.12s', '--motion-enter': '0.18s', '--motion-layout': '0.22s', '--motion-distance': '4px', '--press-scale': '0.96', '--motion-tooltip-delay': '0.55s' }
			],
			['reduce', { '--motion-fast': '0s', '--motion-enter': '0s', '--motion-layout': '0s', '--motion-distance': '0px', '--press-scale': '1', '--motion-tooltip-delay': '0s' }]
		]) {
			const context = await browser.newContext({ reducedMotion });
			const page = await openHome(context, reducedMotion);
			const values = await tokens(page, MOTION);
			// Aliases resolve through var(), so compare what the browser computes.
			const resolved = await page.evaluate(() => {
				const probe = document.createElement('div');
				probe.style.transitionDuration = 'var(--motion-fast)';
				document.body.append(probe);
				return getComputedStyle(probe).transitionDuration;
			});
			assert.equal(resolved, expected['--motion-fast']);
			// Minified sheets write ".18s"; compare numbers and units.
			const norm = (v) => `${parseFloat(v)}${v.replace(/^[-\d.]+/, '')}`;
			for (const name of ['--motion-enter', '--motion-layout', '--motion-distance', '--press-scale', '--motion-tooltip-delay']) {
				assert.equal(norm(values[name]), norm(expected[name]), `${name} with ${reducedMotion}`);
			}
			await context.close();
		}
	});

	it('square the shell corners on Windows and Linux, round them on macOS', async () => {
		for (const [userAgent, radius] of [
			['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) QtWebEngine/6.4.2 Chrome/102.0.5005.177 Safari/537.36', '0px'],
			['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36', '0px'],
			['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 Version/17.0 Safari/605.1.15', '24px']
		]) {
			const context = await browser.newContext({ userAgent });
			const page = await openHome(context, userAgent);
			await page.waitForFunction(() => document.documentElement.dataset.platform !== undefined);
			assert.equal((await tokens(page, ['--radius-shell']))['--radius-shell'], radius, userAgent);
			await context.close();
		}
	});

	it('keeps overlay pages transparent', async () => {
		const context = await browser.newContext();
		const page = await openPage(context, `${server.origin}/hover-tab.html`, { bridge: { label: 'hover-tab' } });
		await page.waitForSelector('[data-route="/hover-tab"]');
		await page.waitForFunction(() => document.documentElement.dataset.routeClass === 'overlay');
		assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');
		await context.close();
	});
});
