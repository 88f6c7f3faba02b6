// The meeting chat's drawer in the meeting page against a mock core: the
// composer sends people's messages, runs the built-in Timer's /timer through
// the plug-in host and shows its posts and private answers; the drawer shows
// what the room sends, and the control bar counts it while the drawer is shut.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, launchBrowser, openPage, startServer, waitForRoute } from './harness.mjs';

const ROOM = 'room-8535e993a1b76ed8a9ee59b265f53dfc';
const SESSION_KEY = 'tavix:onboarding-session:v1';
const record = { id: '1-0', name: ROOM, accessCode: 'abc-defg-hjk', displayName: 'Weekly sync', createdAtMs: 1, open: true };
const ann = { identity: 'p-ann', name: 'Ann Lee', isLocal: true, speaking: false, micMuted: true, paletteIndex: 0 };
const bob = { identity: 'p-bob', name: 'Bob Stone', isLocal: false, speaking: false, micMuted: false, paletteIndex: 1 };
const cy = { identity: 'p-cy', name: 'Cy', isLocal: false, speaking: false, micMuted: false, paletteIndex: 2 };
const baseReplies = {
	frontend_ready: null,
	current_room: null,
	join_room_command: record,
	room_presence: [ann, bob],
	leave_room_command: null,
	get_menubar_state: { micMuted: true },
	shared_window_ids: [],
	remote_control_allowed: true,
	'plugin:app|version': '0.9.38',
	plugin_list_installed: { plugins: {} },
	plugin_state_snapshot: [],
	plugin_set_state: null,
	plugin_publish_data: null,
	plugin_host_log: null,
	chat_publish: null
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

async function meeting(replies = baseReplies, phase = 'connected') {
	const context = await browser.newContext({ viewport: { width: 1000, height: 640 } });
	const page = await openPage(context, `${server.origin}/meeting/${ROOM}`, {
		bridge: { label: 'main', replies },
		localStorage: { [SESSION_KEY]: JSON.stringify({ onboardingComplete: true, name: 'Ann Lee', identity: 'plum', participantId: 'p-ann' }) }
	});
	await waitForRoute(page, '/meeting', 'the meeting page');
	await page.waitForSelector(`[data-route="/meeting"][data-phase="${phase}"]`, { timeout: 20000 });
	page.done = () => context.close();
	return page;
}

const booted = (page) => page.waitForFunction(() => window.__tavixMock.callsOf('plugin_host_log').some((c) => c.line.startsWith('host booted')), undefined, { timeout: 20000 });
const packets = async (page) => (await calls(page, 'chat_publish')).map((c) => ({ to: c.destinationIdentities, ...JSON.parse(Buffer.from(c.payloadBase64, 'base64').toString()) }));
const b64 = (v) => Buffer.from(JSON.stringify(v)).toString('base64');
const fromBob = (page, packet) => page.evaluate((p) => window.__tavixMock.emit('chat-data', { senderIdentity: 'p-bob', senderName: 'Bob Stone', payloadBase64: p }), b64(packet));
const drawer = (page) => page.locator('aside.chat-drawer[aria-label="Meeting chat"]');
// Every message of the drawer's list, read as a reader scrolls it from the
// top to the end (it draws only those in and near its view): id, whether it
// continues the one before, and its name line. The list is left at its end.
const allMessages = (page) =>
	drawer(page)
		.getByRole('log')
		.evaluate(async (list) => {
			const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
			const seen = new Map();
			list.scrollTop = 0;
			await frames();
			for (;;) {
				for (const li of list.querySelectorAll('li.chat-message'))
					if (!seen.has(li.dataset.id)) seen.set(li.dataset.id, [li.dataset.id, li.classList.contains('continued'), li.querySelector('.name')?.textContent ?? null]);
				if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) break;
				list.scrollTop += list.clientHeight / 2;
				await frames();
			}
			return [...seen.values()];
		});
const composer = (page) => drawer(page).getByRole('textbox', { name: 'Message' });

describe('meeting chat drawer', () => {
	it('sends messages, runs /timer through the Timer plug-in, and shows its posts and its private answer', async () => {
		const page = await meeting();
		try {
			await booted(page);
			await page.locator('button[data-control="chat"]').click();
			await drawer(page).getByText('No messages yet. Everyone in the meeting sees what you send here.').waitFor();
			assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Message');

			// "/" and a name's start suggest the commands; Tab fills one in.
			await composer(page).pressSequentially('/ti');
			const options = drawer(page).getByRole('listbox', { name: 'Commands' }).getByRole('option');
			assert.equal(await options.count(), 1);
			assert.match(await options.first().textContent(), /\/timer.*5m \[label\] \| list \| cancel.*Start a countdown everyone can see.*Timer/);
			await composer(page).press('Tab');
			assert.equal(await composer(page).inputValue(), '/timer ');
			assert.equal(await drawer(page).getByRole('listbox').count(), 0);

			await composer(page).fill('/timer 2s tea');
			await composer(page).press('Enter');
			const started = drawer(page).locator('li.chat-message[data-via="tavix.timer"]', { hasText: '⏱ Timer started: tea, 2 s' });
			await started.waitFor();
			assert.equal(await composer(page).inputValue(), '');
			assert.equal(await started.locator('.name').textContent(), 'You');
			assert.equal(await started.locator('.via').textContent(), 'via Timer');
			await drawer(page).locator('li.chat-message', { hasText: "⏱ Time's up: tea (2 s)" }).waitFor({ timeout: 10000 });
			const posts = (await packets(page)).filter((p) => p.type === 'post');
			assert.deepEqual(
				posts.map((p) => [p.text, p.via, p.to]),
				[
					['⏱ Timer started: tea, 2 s', { id: 'tavix.timer', name: 'Timer' }, undefined],
					["⏱ Time's up: tea (2 s)", { id: 'tavix.timer', name: 'Timer' }, undefined]
				]
			);

			// The usage comes back to this user alone.
			await composer(page).fill('/timer');
			await composer(page).press('Enter');
			const answer = drawer(page).locator('li.chat-message[data-local="true"]');
			await answer.waitFor();
			assert.match(await answer.locator('.chat-text').textContent(), /^Usage: \/timer 5m \[label\]/);
			assert.equal(await answer.locator('.name').textContent(), 'Timer (plugin)');
			assert.equal(await answer.locator('.via').textContent(), 'Only you can see this');
			assert.equal((await packets(page)).filter((p) => p.type === 'post').length, 2);

			// "//" sends a message that starts with "/"; an unknown or upper-case name is no command.
			await composer(page).fill('//hello');
			await composer(page).press('Enter');
			await drawer(page)
				.locator('li.chat-message .chat-text', { hasText: /^\/hello$/ })
				.waitFor();
			const msg = (await packets(page)).find((p) => p.type === 'msg');
			assert.equal(msg.text, '/hello');
			assert.match(msg.id, /^[0-9a-f]{32}$/);
			for (const [typed, error] of [
				['/hello', 'No plugin handles /hello. To send a message that starts with /, type // first.'],
				['/Hello there', '/Hello is not a command. To send a message that starts with /, type // first.']
			]) {
				await composer(page).fill(typed);
				await composer(page).press('Enter');
				assert.equal(await drawer(page).locator('.composer-error').textContent(), error);
				assert.equal(await composer(page).inputValue(), typed);
			}
			await composer(page).press('End');
			await composer(page).pressSequentially('!');
			assert.equal(await drawer(page).locator('.composer-error').count(), 0);

			// Escape with no suggestions shut the drawer.
			await composer(page).fill('');
			await composer(page).press('Escape');
			await drawer(page).waitFor({ state: 'detached' });
			assert.deepEqual(page.errors, []);
		} finally {
			await page.done();
		}
	});

	it('counts to 2000 characters, refuses more and refuses direction-changing characters', async () => {
		const page = await meeting();
		try {
			await page.locator('button[data-control="chat"]').click();
			const send = drawer(page).getByRole('button', { name: 'Send' });
			assert.equal(await send.isDisabled(), true);
			await composer(page).fill('x'.repeat(1800));
			assert.equal(await drawer(page).locator('.counter').count(), 0);
			await composer(page).fill('x'.repeat(1801));
			assert.equal(await drawer(page).locator('.counter').textContent(), '199');
			await composer(page).fill('x'.repeat(2000));
			assert.equal(await drawer(page).locator('.counter').textContent(), '0');
			assert.equal(await send.isDisabled(), false);
			await composer(page).fill('x'.repeat(2001));
			assert.equal(await drawer(page).locator('.counter.over').textContent(), '-1');
			assert.equal(await send.isDisabled(), true);
			assert.equal(await drawer(page).getByRole('status').textContent(), 'Too long to send: 2000 characters at most');
			await composer(page).press('Enter');
			await composer(page).fill('x'.repeat(2300));
			assert.equal((await composer(page).inputValue()).length, 2200);

			await composer(page).fill('hi \u202e there');
			await composer(page).press('Enter');
			assert.equal(await drawer(page).locator('.composer-error').textContent(), 'Messages are up to 2000 characters of plain text.');
			await composer(page).fill('x'.repeat(2000));
			await send.click();
			assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Message');
			await drawer(page).locator('li.chat-message').waitFor();
			assert.deepEqual(
				(await packets(page)).filter((p) => p.type === 'msg').map((p) => p.text.length),
				[2000]
			);
		} finally {
			await page.done();
		}
	});

	it("counts others' messages on the chat button while the drawer is shut, and shows them grouped by author with relayed history", async () => {
		const page = await meeting({ ...baseReplies, room_presence: [ann, bob, cy] });
		try {
			await page.waitForFunction(() => window.__tavixMock.listening.has('chat-data'));
			for (let i = 0; i < 120; i++) await fromBob(page, { v: 1, type: 'msg', id: `bob-msg-${String(i).padStart(4, '0')}`, text: `note ${i}`, t: 1_700_000_000_000 + i * 1000 });
			const button = page.locator('button[data-control="chat"]');
			// The page draws a burst of messages once a frame: the count is
			// the burst's once its last frame is drawn.
			await page
				.waitForFunction(() => document.querySelector('button[data-control="chat"]')?.getAttribute('aria-label') === 'Open chat, 120 unread', undefined, { timeout: 5000 })
				.catch(() => {});
			assert.equal(await button.getAttribute('aria-label'), 'Open chat, 120 unread');
			assert.equal(await button.locator('.badge').textContent(), '99+');
			await button.click();
			assert.equal(await button.getAttribute('aria-label'), 'Close chat');
			assert.equal(await button.locator('.badge').count(), 0);
			const list = drawer(page).getByRole('log');
			const all = await allMessages(page);
			assert.equal(all.length, 120);
			assert.deepEqual(all[0], ['bob-msg-0000', false, 'Bob Stone']);
			assert.equal(all.filter(([, continued]) => continued).length, 119);
			await list.evaluate((el) => (el.scrollTop = 0));
			assert.equal(await list.locator('li[data-id="bob-msg-0000"] .avatar').textContent(), 'B');

			// History relayed by Cy about Bob's message is marked relayed; a post via a plug-in shows its tag.
			await page.evaluate(
				(p) => window.__tavixMock.emit('chat-data', { senderIdentity: 'p-cy', senderName: 'Cy', payloadBase64: p }),
				b64({ v: 1, type: 'history', messages: [{ id: 'old-bob-0001', text: 'from before', t: 1_600_000_000_000, senderIdentity: 'p-bob', senderName: 'Bob Stone' }] })
			);
			const relayed = list.locator('li.chat-message[data-id="old-bob-0001"]');
			await relayed.waitFor();
			assert.equal(await relayed.getAttribute('data-relayed'), 'true');
			assert.equal(await relayed.locator('.name').textContent(), 'Bob Stone (relayed by Cy)');
			assert.equal((await allMessages(page))[0][0], 'old-bob-0001');
			await fromBob(page, { v: 1, type: 'post', id: 'bob-post-0001', text: 'poll closed', t: Date.now(), via: { id: 'acme.poll', name: 'Poll' } });
			const post = list.locator('li.chat-message[data-via="acme.poll"]');
			await post.waitFor();
			assert.equal(await post.locator('.via').textContent(), 'via Poll');
			assert.equal(await post.locator('.name').textContent(), 'Bob Stone');
			// The list follows the end while it is at the end; scrolled up, it stays; sending sticks it again.
			const atEnd = () => list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 24);
			assert.equal(await atEnd(), true);
			// The browser sends its own scroll event later; this one is handled before the next message.
			await list.evaluate((el) => {
				el.scrollTop = 0;
				el.dispatchEvent(new Event('scroll'));
			});
			// Drawn or not, the message is counted in the list's size.
			const setSize = () => list.locator('li.chat-message').first().getAttribute('aria-setsize');
			const held = Number(await setSize());
			await fromBob(page, { v: 1, type: 'msg', id: 'bob-late-0001', text: 'late', t: Date.now() });
			await page.waitForFunction((n) => document.querySelector('.chat-drawer li.chat-message')?.getAttribute('aria-setsize') === String(n), held + 1);
			await page.waitForTimeout(100);
			assert.equal(await list.evaluate((el) => el.scrollTop), 0);
			await composer(page).fill('back to the end');
			await composer(page).press('Enter');
			await page.waitForFunction(() => {
				const el = document.querySelector('.chat-drawer [role="log"]');
				return el.scrollHeight - el.scrollTop - el.clientHeight <= 24;
			});
			// Open, nothing counts and no notice shows.
			assert.equal(await button.getAttribute('aria-label'), 'Close chat');
			assert.equal(await page.locator('[data-notice="chat"]', { hasText: 'poll closed' }).count(), 0);
			assert.deepEqual(page.errors, []);
		} finally {
			await page.done();
		}
	});

	it('draws only the messages in and near its view of a full drawer, holds the reader’s place as the flood goes on, and jumps to the newest', async () => {
		const page = await meeting();
		try {
			await page.waitForFunction(() => window.__tavixMock.listening.has('chat-data'));
			await page.locator('button[data-control="chat"]').click();
			const list = drawer(page).getByRole('log');
			const burst = (from, count) =>
				page.evaluate(
					([from, count]) => {
						for (let i = from; i < from + count; i++) {
							const packet = {
								v: 1,
								type: 'msg',
								id: `flood-${String(i).padStart(6, '0')}`,
								text: `line ${i}${i % 7 === 0 ? ' that goes on long enough to wrap onto a second line of the drawer' : ''}`,
								t: 1_700_000_000_000 + i * 1000
							};
							// Every third from someone else, so that name lines come and go.
							const sender = i % 3 === 0 ? ['p-cy', 'Cy'] : ['p-bob', 'Bob Stone'];
							window.__tavixMock.emit('chat-data', { senderIdentity: sender[0], senderName: sender[1], payloadBase64: btoa(JSON.stringify(packet)) });
						}
					},
					[from, count]
				);
			await burst(0, 520);
			await list.locator('li[data-id="flood-000519"]').waitFor();
			// The store keeps 500; a few dozen of them are drawn, the newest at the end of the view.
			const drawn = await list.locator('li.chat-message').count();
			assert.ok(drawn > 5 && drawn < 80, `${drawn} drawn`);
			const atEnd = () => list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 24);
			assert.equal(await atEnd(), true);
			const last = await list.locator('li[data-id="flood-000519"]').evaluate((li) => [li.getAttribute('aria-posinset'), li.getAttribute('aria-setsize')]);
			assert.deepEqual(last, ['500', '500']);
			assert.equal(await drawer(page).getByRole('button', { name: 'Jump to newest' }).count(), 0);

			// Scrolled up with the keyboard to a message in the middle, the reader keeps it in place while the flood goes on above and below.
			await list.focus();
			await page.keyboard.press('Home');
			await page.waitForFunction(() => document.querySelector('.chat-drawer [role="log"]').scrollTop === 0);
			// Full, the store let go of the oldest of Bob's, who holds the most: Cy's first stands at the top.
			await list.locator('li[data-id="flood-000000"]').waitFor();
			await list.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
			await page.waitForTimeout(200);
			const place = () =>
				list.evaluate((el) => {
					const top = el.getBoundingClientRect().top;
					const li = [...el.querySelectorAll('li.chat-message')].find((m) => m.getBoundingClientRect().bottom > top);
					return { id: li.dataset.id, y: Math.round(li.getBoundingClientRect().top - top) };
				});
			const before = await place();
			await burst(520, 60);
			await page.waitForTimeout(300);
			assert.deepEqual(await place(), before);
			assert.equal(await atEnd(), false);
			assert.equal(await list.locator('li[data-id="flood-000579"]').count(), 0);

			// "Jump to newest" goes back to the end, which the list follows again.
			const jump = drawer(page).getByRole('button', { name: 'Jump to newest' });
			await jump.click();
			await list.locator('li[data-id="flood-000579"]').waitFor();
			await page.waitForFunction(() => {
				const el = document.querySelector('.chat-drawer [role="log"]');
				return el.scrollHeight - el.scrollTop - el.clientHeight <= 24;
			});
			await jump.waitFor({ state: 'detached' });
			await burst(580, 5);
			await list.locator('li[data-id="flood-000584"]').waitFor();
			await page.waitForTimeout(100);
			assert.equal(await atEnd(), true);
			const all = await allMessages(page);
			assert.equal(all.length, 500);
			assert.equal(all.at(-1)[0], 'flood-000584');
			assert.deepEqual(
				all.map(([id]) => id),
				all.map(([id]) => id).sort()
			);
			assert.deepEqual(page.errors, []);
		} finally {
			await page.done();
		}
	});

	it('tells apart names that pass for another’s or for the user’s own, starts a new name line on a rename, and stands far-dated messages in their order of arrival', async () => {
		const mal = { identity: 'p-mal', name: 'Bob Stone', isLocal: false, speaking: false, micMuted: false, paletteIndex: 3 };
		const eve = { identity: 'p-eve', name: 'You', isLocal: false, speaking: false, micMuted: false, paletteIndex: 4 };
		const page = await meeting({ ...baseReplies, room_presence: [ann, bob, mal, eve] });
		try {
			const tile = (identity) => page.locator(`[data-tile-key="${identity}"] .name-chip, [data-tile-key="${identity}"] .centre-name`).first();
			await tile('p-mal').waitFor();
			assert.deepEqual(await Promise.all(['p-ann', 'p-bob', 'p-mal', 'p-eve'].map((who) => tile(who).getAttribute('title'))), [
				'Ann Lee (you)',
				'Bob Stone · p-bob',
				'Bob Stone · p-mal',
				'You · p-eve'
			]);
			await page.waitForFunction(() => window.__tavixMock.listening.has('chat-data'));
			await page.locator('button[data-control="chat"]').click();
			const say = (sender, senderName, id, text, t = Date.now()) =>
				page.evaluate(
					([s, n, p]) => window.__tavixMock.emit('chat-data', { senderIdentity: s, senderName: n, payloadBase64: p }),
					[sender, senderName, b64({ v: 1, type: 'msg', id, text, t })]
				);
			await say('p-bob', 'Bob Stone', 'bob-0000001', 'hello');
			await say('p-mal', 'Mallory', 'mal-0000001', 'just me', 9_999_999_999_999);
			await say('p-mal', 'Bob Stone', 'mal-0000002', 'and Bob agrees');
			await say('p-eve', 'You', 'eve-0000001', 'I said so');
			await say('p-bob', 'Bob Stone', 'bob-0000002', 'later');
			const list = drawer(page).getByRole('log');
			await list.locator('li.chat-message[data-id="bob-0000002"]').waitFor();
			const shown = await list
				.locator('li.chat-message')
				// A name's tag is an element of its own beside it: read as " · " and the tag.
				.evaluateAll((items) =>
					items.map((li) => {
						const name = li.querySelector('.name');
						const text = name && [...name.childNodes].map((c) => (c instanceof Element && c.matches('[data-name-tag]') ? ` · ${c.textContent}` : c.textContent)).join('');
						return [li.dataset.id, li.classList.contains('continued'), text ?? null];
					})
				);
			assert.deepEqual(shown, [
				['bob-0000001', false, 'Bob Stone · p-bob'],
				['mal-0000001', false, 'Mallory'],
				['mal-0000002', false, 'Bob Stone · p-mal'],
				['eve-0000001', false, 'You · p-eve'],
				['bob-0000002', false, 'Bob Stone · p-bob']
			]);
			assert.deepEqual(page.errors, []);
		} finally {
			await page.done();
		}
	});

	it('takes history only from those it asked, once, and shows nothing in the user’s own name', async () => {
		const page = await meeting();
		try {
			await page.waitForFunction(() => window.__tavixMock.callsOf('chat_publish').length > 0);
			assert.deepEqual((await packets(page))[0], { to: undefined, v: 1, type: 'history-req' });
			await page.locator('button[data-control="chat"]').click();
			const list = drawer(page).getByRole('log');
			const entry = (n, senderIdentity, senderName) => ({ id: `spoof-${String(n).padStart(4, '0')}`, text: `entry ${n}`, t: 1_600_000_000_000 + n, senderIdentity, senderName });
			// Someone not in the room when Ann asked is ignored.
			await page.evaluate(
				(p) => window.__tavixMock.emit('chat-data', { senderIdentity: 'p-zed', senderName: 'Zed', payloadBase64: p }),
				b64({ v: 1, type: 'history', messages: [entry(1, 'p-bob', 'Bob Stone')] })
			);
			// Bob, who was asked: Ann's own name is refused, Bob's own entry is his, a third person's is relayed.
			await fromBob(page, { v: 1, type: 'history', messages: [entry(2, 'p-ann', 'Ann Lee'), entry(3, 'p-bob', 'The Host'), entry(4, 'p-dee', 'Dee')] });
			await list.locator('li.chat-message[data-id="spoof-0004"]').waitFor();
			// A second answer of the same kind is not an answer any more.
			await fromBob(page, { v: 1, type: 'history', messages: [entry(5, 'p-dee', 'Dee')] });
			await fromBob(page, { v: 1, type: 'msg', id: 'bob-after-0001', text: 'live', t: Date.now() });
			await list.locator('li.chat-message[data-id="bob-after-0001"]').waitFor();
			const shown = await list
				.locator('li.chat-message')
				.evaluateAll((items) => items.map((li) => [li.dataset.id, li.dataset.relayed, li.querySelector('.name')?.textContent ?? null]));
			assert.deepEqual(shown, [
				['spoof-0003', 'false', 'Bob Stone'],
				['spoof-0004', 'true', 'Dee (relayed by Bob Stone)'],
				['bob-after-0001', 'false', 'Bob Stone']
			]);
			assert.equal(await list.getByText('You', { exact: true }).count(), 0);
			assert.deepEqual(page.errors, []);
		} finally {
			await page.done();
		}
	});

	it('says while the connection is being restored, and keeps what the user sends meanwhile until it is back', async () => {
		const page = await meeting();
		try {
			await page.waitForFunction(() => window.__tavixMock.listening.has('resilience-event'));
			await page.locator('button[data-control="chat"]').click();
			const core = (payload) => page.evaluate((p) => window.__tavixMock.emit('resilience-event', p), payload);
			const sentTexts = async () => (await packets(page)).filter((p) => p.type === 'msg').map((p) => p.text);
			await core({ kind: 'reconnecting' });
			await page.waitForSelector('[data-route="/meeting"][data-link="reconnecting"]');
			const status = page.locator('.gallery-column [role="status"]');
			assert.match(await status.textContent(), /Reconnecting….*messages you send meanwhile wait until then/);
			await composer(page).fill('sent during the freeze');
			await composer(page).press('Enter');
			const held = drawer(page).locator('li.chat-message[data-pending="true"]');
			await held.waitFor();
			assert.match(await held.textContent(), /sent during the freeze.*Waiting for the connection to send/);
			assert.deepEqual(await sentTexts(), []);
			await core({ kind: 'reconnected', message: 'Reconnected' });
			await page.waitForSelector('[data-route="/meeting"][data-link="up"]');
			await page.waitForFunction(() => window.__tavixMock.callsOf('chat_publish').length > 0 && !document.querySelector('li.chat-message[data-pending]'));
			assert.deepEqual(await sentTexts(), ['sent during the freeze']);
			assert.equal(await status.count(), 0);
			assert.deepEqual(page.errors, []);
		} finally {
			await page.done();
		}
	});

	it('suggests the commands of every plug-in by name, moves through them with the arrow keys, and fills one in with Enter', async () => {
		const manifest = {
			manifestVersion: 1,
			id: 'acme.tally',
			name: 'Tally',
			version: '1.0.0',
			description: 'Counts things',
			apiVersion: 1,
			minHostVersion: '0.9.0',
			scope: 'local',
			entry: 'plugin.js',
			permissions: ['chat:commands'],
			contributes: {
				chatCommands: [
					{ name: 'tip', description: 'Leave a tip' },
					{ name: 'tally', description: 'Count one more', usage: '[name]' }
				]
			}
		};
		const page = await meeting({
			...baseReplies,
			plugin_list_installed: { plugins: { 'acme.tally': { version: '1.0.0', enabled: true, source: 'registry', grantedPermissions: ['chat:commands'], installedAtMs: 1 } } },
			plugin_read_bundle: JSON.stringify({ manifest, files: { 'plugin.js': 'export default {}' } })
		});
		try {
			await booted(page);
			await page.locator('button[data-control="chat"]').click();
			await composer(page).pressSequentially('/t');
			const options = drawer(page).getByRole('listbox', { name: 'Commands' }).getByRole('option');
			assert.deepEqual(await options.locator('.command').allTextContents(), ['/tally', '/timer', '/tip']);
			assert.match(await options.nth(0).textContent(), /\/tally\s*\[name\]\s*Count one more\s*Tally/);
			const active = () => composer(page).evaluate((el) => document.getElementById(el.getAttribute('aria-activedescendant'))?.querySelector('.command')?.textContent);
			assert.equal(await active(), '/tally');
			await composer(page).press('ArrowUp');
			assert.equal(await active(), '/tip');
			await composer(page).press('ArrowDown');
			assert.equal(await active(), '/tally');
			await composer(page).press('ArrowDown');
			assert.equal(await active(), '/timer');
			// Typing starts again from the first match; hovering makes an option active.
			await composer(page).pressSequentially('i');
			assert.deepEqual(await options.locator('.command').allTextContents(), ['/timer', '/tip']);
			assert.equal(await active(), '/timer');
			await options.nth(1).hover();
			assert.equal(await active(), '/tip');
			await composer(page).press('Enter');
			assert.equal(await composer(page).inputValue(), '/tip ');
			// Escape hides the suggestions until the text changes, and leaves the drawer open.
			await composer(page).fill('/t');
			await composer(page).press('Escape');
			assert.equal(await drawer(page).getByRole('listbox').count(), 0);
			assert.equal(await drawer(page).count(), 1);
			await composer(page).pressSequentially('a');
			assert.deepEqual(await options.locator('.command').allTextContents(), ['/tally']);
			assert.deepEqual(page.errors, []);
		} finally {
			await page.done();
		}
	});

	it('opens from the compact bar by expanding the view, and cannot send outside a connected meeting', async () => {
		const page = await meeting({ ...baseReplies, join_room_command: { error: 'no room' } }, 'disconnected');
		try {
			await page.getByRole('button', { name: 'Collapse to compact bar' }).click();
			await page.locator('main.page.pill').waitFor();
			await page.getByRole('button', { name: 'More controls' }).click();
			await page.getByRole('menuitem', { name: 'Open chat' }).click();
			await page.locator('main.page:not(.pill)').waitFor();
			const field = composer(page);
			await field.waitFor();
			assert.equal(await field.isDisabled(), true);
			assert.equal(await field.getAttribute('placeholder'), 'Reconnecting…');
			assert.equal(await drawer(page).getByRole('button', { name: 'Send' }).isDisabled(), true);
			await drawer(page).getByRole('button', { name: 'Close chat' }).click();
			await drawer(page).waitFor({ state: 'detached' });
			assert.deepEqual(await calls(page, 'chat_publish'), []);
		} finally {
			await page.done();
		}
	});

	it('loads no plug-in when the shell names no version, and the composer says plug-ins are still starting', async () => {
		const page = await meeting({ ...baseReplies, 'plugin:app|version': { error: 'no version' } });
		try {
			await page.waitForFunction(() => window.__tavixMock.callsOf('plugin:app|version').length > 0, undefined, { timeout: 20000 });
			await page.locator('button[data-control="chat"]').click();
			await composer(page).fill('/timer 5s');
			await composer(page).press('Enter');
			assert.equal(await drawer(page).locator('.composer-error').textContent(), 'Plugins are still starting. Try again in a moment.');
			assert.equal(await page.locator('iframe.tavix-plugin-logic').count(), 0);
			assert.equal(await page.locator('.plugin-cell').count(), 0);
			assert.deepEqual(await calls(page, 'plugin_host_log'), []);
			assert.deepEqual(await calls(page, 'plugin_set_state'), []);
		} finally {
			await page.done();
		}
	});
});
