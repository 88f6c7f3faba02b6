// The AI chat pages against a mock core: the sharer's panel (its session
// epochs, Talk held by pointer and by key, typed turns, End), the viewer's
// overlay on a remote window, and the settings section's consent step and
// key.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, launchBrowser, openPage, startServer, waitForCall, waitForRoute } from './harness.mjs';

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

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__tavixMock.emit(n, p), [name, payload]);
const names = (page) => page.evaluate(() => window.__tavixMock.calls.map((c) => c.name));
const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 10000 });

async function panel(replies = {}) {
	const context = await browser.newContext({ viewport: { width: 340, height: 440 } });
	const page = await openPage(context, `${server.origin}/ai-chat-panel.html`, {
		bridge: {
			label: 'ai-chat-panel',
			replies: {
				frontend_ready: null,
				ai_chat_panel_present: { ownerAppName: 'gedit' },
				ai_chat_panel_dismiss: null,
				ai_chat_control_status: null,
				ai_chat_ptt_start: true,
				ai_chat_ptt_end: null,
				ai_chat_send_text: true,
				ai_chat_stop: null,
				...replies
			}
		}
	});
	await waitForRoute(page, '/ai-chat-panel');
	await until(page, () => window.__tavixMock.listening.has('ai-chat-transcript'));
	return page;
}

async function live(page, windowId = 4) {
	await emit(page, 'ai-chat-state', { windowId, state: { phase: 'live' } });
	await page.getByTestId('ai-status').filter({ hasText: 'Live · AI chat about gedit window' }).waitFor();
}

const pttCalls = async (page) => (await names(page)).filter((n) => n.startsWith('ai_chat_ptt'));

describe('AI chat panel page', () => {
	it('follows a session from connecting to its end and shows the transcript as text', async () => {
		const page = await panel();
		assert.equal(await page.getByRole('region', { name: 'AI chat session' }).count(), 0, 'nothing shows without a session');
		await emit(page, 'ai-chat-state', { windowId: 4, state: { phase: 'connecting' } });
		await page.getByText('Connecting to the AI…').waitFor();
		assert.deepEqual((await waitForCall(page, 'ai_chat_panel_present'))[0], { windowId: 4 });
		await live(page);
		await page.getByText('AI chat is live. This window and room voice are sent to Google.').waitFor();
		await emit(page, 'ai-chat-state', { windowId: 4, secondsLeft: 75 });
		await emit(page, 'ai-chat-state', { windowId: 9, secondsLeft: 3 });
		await page.getByLabel('Time left').filter({ hasText: '1:15' }).waitFor();
		await emit(page, 'ai-chat-transcript', { windowId: 4, role: 'assistant', text: '<b>Hi</b>\nthere', final: false });
		await emit(page, 'ai-chat-transcript', { windowId: 4, role: 'assistant', text: '!', final: true });
		await emit(page, 'ai-chat-transcript', { windowId: 9, role: 'assistant', text: 'other window', final: true });
		await page.getByText('<b>Hi</b>').waitFor();
		assert.equal(await page.locator('.turn').count(), 1);
		assert.equal(await page.locator('.turn .said').innerText(), '<b>Hi</b>\nthere!');
		assert.equal(await page.locator('.turn b').count(), 0);
		await emit(page, 'ai-chat-state', { windowId: 4, state: { phase: 'ended', reason: 'time-limit' } });
		await page.getByTestId('ai-end').filter({ hasText: 'AI chat reached its time limit.' }).waitFor();
		assert.equal(await page.getByLabel('Time left').count(), 0);
		assert.equal(await page.locator('.turn').count(), 1, 'the transcript stays after the end');
		// End after an end only hides and resets.
		await page.getByRole('button', { name: 'End', exact: true }).click();
		await waitForCall(page, 'ai_chat_panel_dismiss');
		assert.equal((await calls(page, 'ai_chat_stop')).length, 0);
		await until(page, () => !document.querySelector('[aria-label="AI chat session"]'));
		assert.deepEqual(page.errors, []);
	});

	it('holds Talk by key and by pointer: one start and one end each, released when the pointer leaves or the window loses focus', async () => {
		const page = await panel();
		await live(page);
		const talk = page.getByRole('button', { name: 'Hold to talk' });
		await talk.focus();
		await page.keyboard.down('Space');
		await page.keyboard.down('Space'); // auto-repeat
		await page.getByRole('button', { name: 'Listening — release to send' }).waitFor();
		await page.keyboard.up('Space');
		await page.getByRole('button', { name: 'Hold to talk' }).waitFor();
		assert.deepEqual(await pttCalls(page), ['ai_chat_ptt_start', 'ai_chat_ptt_end']);

		const box = await talk.boundingBox();
		await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
		await page.mouse.down();
		await page.getByRole('button', { name: 'Listening — release to send' }).waitFor();
		await page.mouse.move(box.x + box.width / 2, box.y - 60);
		await page.getByRole('button', { name: 'Hold to talk' }).waitFor();
		await page.mouse.up();
		assert.deepEqual(await pttCalls(page), ['ai_chat_ptt_start', 'ai_chat_ptt_end', 'ai_chat_ptt_start', 'ai_chat_ptt_end']);

		await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
		await page.mouse.down();
		await page.getByRole('button', { name: 'Listening — release to send' }).waitFor();
		await page.evaluate(() => window.dispatchEvent(new Event('blur')));
		await page.getByRole('button', { name: 'Hold to talk' }).waitFor();
		await page.mouse.up();
		assert.equal((await pttCalls(page)).length, 6);

		// Someone else holds the floor: Talk is theirs.
		await emit(page, 'ai-chat-state', { windowId: 4, activeSpeaker: 'Bo' });
		const theirs = page.getByRole('button', { name: 'Bo is talking' });
		await theirs.waitFor();
		assert.equal(await theirs.isDisabled(), true);
		assert.equal(await page.getByLabel('Type a message to the AI').isDisabled(), true);
		assert.deepEqual(page.errors, []);
	});

	it('a refused Talk says why and still ends the turn', async () => {
		const page = await panel({ ai_chat_ptt_start: false });
		await live(page);
		await page.getByRole('button', { name: 'Hold to talk' }).dispatchEvent('pointerdown', { button: 0 });
		await page.getByText('Talk could not start because the session ended or someone else has the floor.').waitFor();
		await until(page, () => window.__tavixMock.callsOf('ai_chat_ptt_end').length === 1);
		assert.deepEqual(await pttCalls(page), ['ai_chat_ptt_start', 'ai_chat_ptt_end']);
	});

	it('sends a trimmed turn with Enter, never with Shift+Enter, and takes at most 600 characters', async () => {
		const page = await panel();
		await live(page);
		const box = page.getByLabel('Type a message to the AI');
		await box.fill('x'.repeat(700));
		assert.equal((await box.inputValue()).length, 600);
		await box.fill('  what is this?  ');
		await box.press('Shift+Enter');
		await page.waitForTimeout(50);
		assert.equal((await calls(page, 'ai_chat_send_text')).length, 0);
		await box.press('Enter');
		assert.deepEqual(await waitForCall(page, 'ai_chat_send_text'), [{ text: 'what is this?' }]);
		await until(page, () => document.querySelector('input[aria-label="Type a message to the AI"]').value === '');
		await box.fill('   ');
		assert.equal(await page.getByRole('button', { name: 'Send' }).isDisabled(), true);
	});

	it('a new session after an end starts a new epoch: the old late name is dropped; End while connecting stops and hides', async () => {
		const page = await panel();
		await page.evaluate(() => {
			let n = 0;
			window.__tavixMock.reply('ai_chat_panel_present', () => {
				n += 1;
				return { ownerAppName: n === 1 ? 'old-app' : 'new-app' };
			});
		});
		await emit(page, 'ai-chat-state', { windowId: 3, state: { phase: 'connecting' } });
		await emit(page, 'ai-chat-state', { windowId: 3, state: { phase: 'ended', reason: 'offline' } });
		await emit(page, 'ai-chat-state', { windowId: 8, state: { phase: 'live' } });
		await page.getByTestId('ai-status').filter({ hasText: 'new-app window' }).waitFor();
		await page.waitForTimeout(50);
		assert.match(await page.getByTestId('ai-status').innerText(), /new-app/);

		await emit(page, 'ai-chat-state', { windowId: 5, state: { phase: 'connecting' } });
		await page.getByText('Connecting to the AI…').waitFor();
		await page.getByRole('button', { name: 'End', exact: true }).click();
		await waitForCall(page, 'ai_chat_panel_dismiss');
		assert.deepEqual(
			(await names(page)).filter((n) => n === 'ai_chat_stop' || n === 'ai_chat_panel_dismiss'),
			['ai_chat_stop', 'ai_chat_panel_dismiss']
		);
	});

	it('a stale approval says so and drops the request card', async () => {
		const page = await panel({ ai_chat_control_approve: false });
		await live(page);
		await emit(page, 'ai-chat-control-request', { sessionId: 2, requestId: 'r9', detail: { summary: 'Type into the search box', literalText: 'cats', element: 'e12' } });
		const card = page.getByRole('group', { name: 'Window control request' });
		await card.getByText('Type into the search box').waitFor();
		await card.getByText('cats').waitFor();
		await card.getByRole('button', { name: 'Allow once' }).click();
		await page.getByText('That control request is no longer current. Nothing changed.').waitFor();
		await until(page, () => !document.querySelector('[aria-label="Window control request"]'));
		assert.deepEqual(await calls(page, 'ai_chat_control_approve'), [{ sessionId: 2, requestId: 'r9', sessionScope: false }]);
	});
});

async function overlay(query, replies = {}) {
	const context = await browser.newContext({ viewport: { width: 320, height: 360 } });
	const page = await openPage(context, `${server.origin}/compositor/ai-chat.html${query}`, {
		bridge: { label: 'compositor', replies: { frontend_ready: null, ai_chat_request_send_text: null, compositor_set_ai_chat_overlay_open: { error: 'not provided' }, ...replies } }
	});
	await waitForRoute(page, '/compositor/ai-chat');
	await until(page, () => typeof window.__tavixAiChatRemoteState === 'function');
	return page;
}

describe('AI chat overlay page', () => {
	it("reads the owner's session, takes only its own reports and sends a trimmed turn", async () => {
		// (The mock bridge takes a reply with an `error` key for a failure, so
		// the ended state with its reason comes through the page function.)
		const page = await overlay('?windowId=7&owner=ann', { ai_chat_remote_session: { windowId: 7, ownerIdentity: 'ann', active: true } });
		assert.deepEqual(await waitForCall(page, 'ai_chat_remote_session'), [{ windowId: 7, ownerIdentity: 'ann' }]);
		const box = page.getByLabel('Type a message to the AI on this window');
		await until(page, () => !document.querySelector('input').disabled);
		await page.evaluate(() => window.__tavixAiChatRemoteState({ windowId: 7, ownerIdentity: 'ann', active: false, error: 'quota' }));
		await page.getByText('The AI chat quota for this key is used up.').waitFor();
		assert.equal(await box.isDisabled(), true);
		await page.evaluate(() => {
			window.__tavixAiChatRemoteTranscript({ windowId: 7, ownerIdentity: 'ann', role: 'assistant', text: 'old', final: true });
			window.__tavixAiChatRemoteState({ windowId: 7, ownerIdentity: 'ann', active: true });
			window.__tavixAiChatRemoteState({ windowId: 7, ownerIdentity: 'bob', active: false });
			window.__tavixAiChatRemoteTranscript({ windowId: 7, ownerIdentity: 'ann', role: 'assistant', text: 'Hel', final: false });
			window.__tavixAiChatRemoteTranscript({ windowId: 7, ownerIdentity: 'ann', role: 'assistant', text: 'lo', final: true });
			window.__tavixAiChatRemoteTranscript({ windowId: 8, ownerIdentity: 'ann', role: 'user', text: 'not here', final: true });
			window.__tavixAiChatRemoteTranscript({ windowId: 7, ownerIdentity: 'ann', role: 'user', text: 'hi', final: true });
		});
		await page.getByText('Hello').waitFor();
		assert.deepEqual(await page.locator('.who').allInnerTexts(), ['AI', 'You & room']);
		await box.fill('a'.repeat(601));
		assert.equal((await box.inputValue()).length, 600);
		await box.fill('   ');
		assert.equal(await page.getByRole('button', { name: 'Send' }).isDisabled(), true);
		await box.fill('  why?  ');
		await box.press('Enter');
		assert.deepEqual(await waitForCall(page, 'ai_chat_request_send_text'), [{ windowId: 7, ownerIdentity: 'ann', text: 'why?' }]);
		await until(page, () => document.querySelector('input').value === '');
		await page.keyboard.press('Escape');
		assert.deepEqual(await waitForCall(page, 'compositor_set_ai_chat_overlay_open'), [{ windowId: 7, ownerIdentity: 'ann', open: false }]);
		assert.deepEqual(page.errors, []);
	});

	it('without a window or owner asks nothing and keeps the 61st turn, dropping the first', async () => {
		const page = await overlay('?owner=');
		await page.getByText('No messages yet.').waitFor();
		await page.evaluate(() => {
			window.__tavixAiChatRemoteState({ windowId: 0, ownerIdentity: '', active: true });
			for (let i = 1; i <= 61; i++) window.__tavixAiChatRemoteTranscript({ windowId: 0, ownerIdentity: '', role: i % 2 ? 'assistant' : 'user', text: `t${i}`, final: true });
		});
		await page.getByText('t61').waitFor();
		assert.equal(await page.locator('.turn').count(), 60);
		assert.equal(await page.getByText('t1', { exact: true }).count(), 0);
		assert.equal((await calls(page, 'ai_chat_remote_session')).length, 0);
	});
});

const SESSION_KEY = 'tavix:onboarding-session:v1';
async function settings(status, replies = {}) {
	const context = await browser.newContext({ viewport: { width: 480, height: 900 } });
	const page = await openPage(context, `${server.origin}/settings.html`, {
		bridge: {
			label: 'settings',
			replies: {
				frontend_ready: null,
				check_camera: 'authorized',
				debug_mode_settings: { enabled: false },
				server_settings: { backendUrl: null, inviteOrigin: null, effectiveBackendUrl: null, effectiveInviteOrigin: 'https://meet.tavix.app', backendSource: 'none' },
				ai_chat_settings: status,
				...replies
			}
		},
		localStorage: { [SESSION_KEY]: JSON.stringify({ onboardingComplete: true, name: 'Ada', identity: 'blue' }) }
	});
	const card = page.getByTestId('ai-chat-settings');
	await card.waitFor();
	await waitForCall(page, 'ai_chat_settings');
	return { page, card };
}

describe('settings: AI chat', () => {
	it('turning it on always asks first; only the consent button sends; a refusal puts the switch back', async () => {
		const { page, card } = await settings({ enabled: false, hasApiKey: false }, { ai_chat_set_enabled: { error: 'write settings: Read-only file system' } });
		const toggle = card.getByRole('switch', { name: /AI chat on shared windows/ });
		assert.equal(await card.getByLabel('Gemini API key').count(), 0, 'no key row while off without a key');
		await toggle.click();
		const consent = card.getByRole('group', { name: 'Turn on AI chat' });
		await consent.getByText('It also lets anyone in your meetings start AI chat on a window you share.', { exact: false }).waitFor();
		assert.equal(await toggle.isChecked(), false, 'the switch snaps back while asking');
		await consent.getByRole('button', { name: 'Cancel' }).click();
		assert.equal(await consent.count(), 0);
		assert.equal((await calls(page, 'ai_chat_set_enabled')).length, 0);
		await toggle.click();
		await consent.getByRole('button', { name: 'Turn on AI chat' }).click();
		assert.deepEqual(await waitForCall(page, 'ai_chat_set_enabled'), [{ enabled: true }]);
		await card.getByText('Could not change the AI chat setting: write settings: Read-only file system').waitFor();
		assert.equal(await toggle.isChecked(), false);
		await page.context().close();
	});

	it('saves a trimmed key into a password field, then removes it; the key row stays while off with a key', async () => {
		const { page, card } = await settings(
			{ enabled: true, hasApiKey: false },
			{ ai_chat_set_api_key: { enabled: true, hasApiKey: true }, ai_chat_set_enabled: { enabled: false, hasApiKey: true } }
		);
		const input = card.getByLabel('Gemini API key');
		await input.waitFor();
		assert.equal(await input.getAttribute('type'), 'password');
		assert.equal(await input.getAttribute('placeholder'), 'Paste your Gemini API key');
		const save = card.getByRole('button', { name: 'Save' });
		await input.fill('    ');
		assert.equal(await save.isDisabled(), true);
		await input.fill('  sk-secret  ');
		await save.click();
		assert.deepEqual(await waitForCall(page, 'ai_chat_set_api_key'), [{ key: 'sk-secret' }]);
		await card.getByText('Key saved', { exact: true }).first().waitFor();
		assert.equal(await input.inputValue(), '');
		assert.equal(await input.getAttribute('placeholder'), 'Replace the saved key');
		assert.equal((await page.content()).includes('sk-secret'), false, 'the key is shown nowhere');

		// Off, but a key is stored: the row stays so it can be removed.
		await card.getByRole('switch', { name: /AI chat on shared windows/ }).click();
		await waitForCall(page, 'ai_chat_set_enabled');
		await page.evaluate(() => window.__tavixMock.reply('ai_chat_set_api_key', () => ({ enabled: false, hasApiKey: false })));
		await card.getByRole('button', { name: 'Remove' }).click();
		await card.getByText('Key removed').waitFor();
		assert.deepEqual((await calls(page, 'ai_chat_set_api_key')).at(-1), { key: null });
		assert.equal(await card.getByLabel('Gemini API key').count(), 0);
		assert.deepEqual(page.errors, []);
		await page.context().close();
	});
});
