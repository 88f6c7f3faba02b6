import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createChatService, noticeText, parsePacket, type ChatService } from '../../src/lib/chat/service';

const id = (n: number) => `msg${String(n).padStart(8, '0')}`;
const b64 = (v: unknown) => Buffer.from(JSON.stringify(v)).toString('base64');

describe('chat packets', () => {
	const via = { id: 'tavix.timer', name: 'Timer' };
	const entry = { id: id(1), text: 'hi', t: 5, senderIdentity: 'bob', senderName: 'Bob' };
	it.each(
		[
			[{ v: 1, type: 'msg', id: id(1), text: 'hi', t: 5, extra: 1 }, 'msg'],
			[{ v: 2, type: 'msg', id: id(1), text: 'hi', t: 5 }, null],
			[{ v: 1, type: 'note', id: id(1), text: 'hi', t: 5 }, null],
			[{ v: 1, type: 'msg', id: 'short', text: 'hi', t: 5 }, null],
			[{ v: 1, type: 'msg', id: id(1), text: '  \n ', t: 5 }, null],
			[{ v: 1, type: 'msg', id: id(1), text: 'a\u202eb', t: 5 }, null],
			[{ v: 1, type: 'msg', id: id(1), text: 'hi', t: 1e13 }, null],
			[{ v: 1, type: 'post', id: id(1), text: 'hi', t: 5, via }, 'post'],
			[{ v: 1, type: 'post', id: id(1), text: 'hi', t: 5, via: { id: 'Timer', name: 'Timer' } }, null],
			[{ v: 1, type: 'post', id: id(1), text: 'hi', t: 5, via: { id: 'tavix.timer', name: ' ' } }, null],
			[{ v: 1, type: 'post', id: id(1), text: 'hi', t: 5 }, null],
			[{ v: 1, type: 'history-req' }, 'history-req'],
			[{ v: 1, type: 'history', messages: [entry, { ...entry, senderName: 7 }] }, 'history'],
			[{ v: 1, type: 'history', messages: [entry, { ...entry, t: -1 }] }, null],
			[{ v: 1, type: 'history', messages: Array(51).fill(entry) }, null],
			[{ v: 1, type: 'history-posts', messages: [entry] }, null],
			[{ v: 1, type: 'history-posts', messages: [{ ...entry, via }] }, 'history-posts']
		].map(([packet, type]) => ({ packet, type }))
	)('case %# reads as $type', ({ packet, type }) => {
		expect(parsePacket(packet)?.type ?? null).toBe(type);
	});

	it('reads a malformed sender name in history as none', () => {
		const p = parsePacket({ v: 1, type: 'history', messages: [{ ...entry, senderName: 'x'.repeat(129) }] });
		expect(p && 'messages' in p && p.messages[0].senderName).toBeNull();
	});

	it.each([
		['Bob', 'hello   there\n\nfriend', 'Bob: hello there friend'],
		['Anna', 'x'.repeat(200), `Anna: ${'x'.repeat(73)}…`],
		['Anna', `${'a'.repeat(72)} ${'b'.repeat(20)}`, `Anna: ${'a'.repeat(72)}…`],
		['L'.repeat(78), 'abcdefghijk', `${'L'.repeat(78)}: abcdefg…`]
	])('notice for %s', (label, text, out) => {
		expect(noticeText(label, text)).toBe(out);
	});
});

// Clients joined by a loop in place of the room: each publish reaches the
// others (or its one destination) as the core's "chat-data" would.
function room() {
	const clients = new Map<string, { chat: ChatService; notices: string[]; sent: { to?: string[]; packet: any }[] }>();
	// Those not in the room for now (their connection being restored): what is sent meanwhile misses them.
	const away = new Set<string>();
	const join = (identity: string, name: string) => {
		const notices: string[] = [];
		const sent: { to?: string[]; packet: any }[] = [];
		const chat = createChatService({
			localIdentity: () => identity,
			localName: () => name,
			nameOf: () => null,
			participants: () => [...clients.keys()].filter((other) => other !== identity),
			notice: (t) => notices.push(t),
			publish: async (payloadBase64, to) => {
				sent.push({ to, packet: JSON.parse(Buffer.from(payloadBase64, 'base64').toString()) });
				for (const [other, c] of clients)
					if (other !== identity && !away.has(other) && (!to || to.includes(other))) c.chat.receive({ senderIdentity: identity, senderName: name, payloadBase64 });
			}
		});
		clients.set(identity, { chat, notices, sent });
		return clients.get(identity)!;
	};
	return { join, away };
}

// Ann and Bob in one room, past their own history requests.
async function settledPair() {
	const r = room();
	const ann = r.join('ann', 'Ann');
	const bob = r.join('bob', 'Bob');
	ann.chat.onConnected();
	bob.chat.onConnected();
	await vi.advanceTimersByTimeAsync(5000);
	return { r, ann, bob };
}

// Ann over a core of the case's own making, which hands what it publishes
// to Bob when it chooses (history requests answered at once), and the
// notices Ann was shown.
function overCore(publish: (packet: any, payloadBase64: string, bob: ChatService) => Promise<void>) {
	const bob = createChatService({ localIdentity: () => 'bob', localName: () => 'Bob', nameOf: () => null, notice: () => {} });
	const notices: string[] = [];
	const ann = createChatService({
		localIdentity: () => 'ann',
		localName: () => 'Ann',
		nameOf: () => null,
		notice: (t) => notices.push(t),
		publish: (payloadBase64) => {
			const packet = JSON.parse(Buffer.from(payloadBase64, 'base64').toString());
			return packet.type === 'history-req' ? Promise.resolve() : publish(packet, payloadBase64, bob);
		}
	});
	return { ann, bob, notices };
}

describe('the chat service', () => {
	beforeEach(() => vi.useFakeTimers({ now: 1000 }));
	afterEach(() => vi.useRealTimers());

	it('delivers messages and plug-in posts with the sender the core names, counting unread while closed', async () => {
		const r = room();
		const ann = r.join('ann', 'Ann');
		const bob = r.join('bob', 'Bob');
		ann.chat.onConnected();
		bob.chat.onConnected();
		await ann.chat.send('hi\r\nall');
		await ann.chat.post({ id: 'tavix.timer', name: 'Timer' }, '⏱ Timer started: 5 s');
		expect(bob.chat.messages.map((m) => [m.text, m.sender.identity, m.self, m.via?.id ?? null])).toEqual([
			['hi\nall', 'ann', false, null],
			['⏱ Timer started: 5 s', 'ann', false, 'tavix.timer']
		]);
		expect(bob.chat.unread).toBe(2);
		expect(bob.notices).toEqual(['Ann: hi all', 'Timer (Ann): ⏱ Timer started: 5 s']);
		expect(ann.chat.messages.every((m) => m.self)).toBe(true);
		expect(ann.chat.unread).toBe(0);
		// A packet replayed under its id is a duplicate.
		bob.chat.receive({ senderIdentity: 'ann', senderName: 'Ann', payloadBase64: b64(ann.sent[0].packet) });
		expect(bob.chat.messages).toHaveLength(2);
		bob.chat.setOpen(true);
		expect(bob.chat.unread).toBe(0);
	});

	it('keeps private answers local and refuses posts outside a meeting', async () => {
		const r = room();
		const ann = r.join('ann', 'Ann');
		const bob = r.join('bob', 'Bob');
		await expect(ann.chat.post({ id: 'tavix.timer', name: 'Timer' }, 'x')).rejects.toMatchObject({ code: 'unavailable', message: 'not connected to a meeting' });
		ann.chat.onConnected();
		ann.chat.notice({ id: 'tavix.timer', name: 'Timer' }, 'Usage: /timer 5m');
		expect(ann.notices).toEqual(['Timer: Usage: /timer 5m']);
		expect(ann.chat.messages[0]).toMatchObject({ local: true, self: true, via: { id: 'tavix.timer', name: 'Timer' } });
		expect(ann.chat.messages[0].id).toMatch(/^local-[0-9a-f]{32}$/);
		bob.chat.onConnected();
		await vi.advanceTimersByTimeAsync(0);
		expect(bob.chat.messages).toEqual([]);
		expect(ann.sent.filter((s) => s.packet.type !== 'history-req')).toEqual([]);
	});

	it('catches a late joiner up from everyone, merging answers once, and stops asking once history came', async () => {
		const { r, ann, bob } = await settledPair();
		await ann.chat.send('first');
		await vi.advanceTimersByTimeAsync(10);
		await bob.chat.post({ id: 'tavix.timer', name: 'Timer' }, 'posted');
		const cy = r.join('cy', 'Cy');
		cy.chat.onConnected();
		await vi.advanceTimersByTimeAsync(0);
		expect(cy.sent.map((s) => s.packet.type)).toEqual(['history-req']);
		// Both answered to Cy alone, each with people's messages and posts apart.
		expect(ann.sent.filter((s) => s.to).map((s) => [s.to, s.packet.type])).toEqual([
			[['cy'], 'history'],
			[['cy'], 'history-posts']
		]);
		expect(cy.chat.messages.map((m) => [m.text, m.sender.identity, m.relayed, m.via?.id ?? null])).toEqual([
			['first', 'ann', false, null],
			['posted', 'bob', true, 'tavix.timer']
		]);
		expect(cy.chat.unread).toBe(0);
		expect(cy.notices).toEqual([]);
		await vi.advanceTimersByTimeAsync(5000);
		expect(cy.sent).toHaveLength(1);
	});

	it('takes history only in answer to its own request, from those asked, once per kind, and never in its own name', async () => {
		const r = room();
		const ann = r.join('ann', 'Ann');
		r.join('mal', 'Mal'); // in the room, so asked; its packets are written by hand below
		const entry = (n: number, senderIdentity: string, senderName: string) => ({ id: id(n), text: `entry ${n}`, t: 1000 + n, senderIdentity, senderName });
		const history = (from: string, messages: unknown[], type = 'history') =>
			ann.chat.receive({ senderIdentity: from, senderName: from === 'mal' ? 'Mal' : from, payloadBase64: b64({ v: 1, type, messages }) });
		const shown = () => ann.chat.messages.map((m) => [m.id, m.sender.identity, m.sender.name, m.self, m.relayed, m.relayedBy?.identity ?? null]);

		// Unasked: before Ann asks anyone, nothing is taken.
		history('mal', [entry(1, 'bob', 'Bob')]);
		expect(shown()).toEqual([]);

		ann.chat.onConnected();
		await vi.advanceTimersByTimeAsync(0);
		// Someone who joined after the request was not asked.
		r.join('zed', 'Zed');
		history('zed', [entry(2, 'zed', 'Zed')]);
		expect(shown()).toEqual([]);
		// The one asked: an entry in Ann's own name is dropped, the sender's own
		// entry carries the name the core gave it, another's shows as relayed.
		history('mal', [entry(3, 'ann', 'Ann'), entry(4, 'mal', 'The Host'), entry(5, 'bob', 'Bob')]);
		expect(shown()).toEqual([
			[id(4), 'mal', 'Mal', false, false, null],
			[id(5), 'bob', 'Bob', false, true, 'mal']
		]);
		// One answer of each kind per request: a second "history" is refused, posts still come.
		history('mal', [entry(6, 'bob', 'Bob')]);
		history('mal', [{ ...entry(7, 'bob', 'Bob'), via: { id: 'tavix.timer', name: 'Timer' } }], 'history-posts');
		expect(shown().map((m) => m[0])).toEqual([id(4), id(5), id(7)]);
		expect(ann.chat.unread).toBe(0);

		// Nothing counts once the connection dropped; a new connection asks
		// afresh, and its answers count until ten seconds after its last request (at 4 s).
		ann.chat.onDisconnected();
		history('mal', [entry(8, 'bob', 'Bob')], 'history-posts');
		ann.chat.onConnected();
		await vi.advanceTimersByTimeAsync(14000);
		history('mal', [entry(9, 'bob', 'Bob')]);
		await vi.advanceTimersByTimeAsync(1);
		history('mal', [entry(10, 'bob', 'Bob')], 'history-posts');
		expect(shown().map((m) => m[0])).toEqual([id(4), id(5), id(7), id(9)]);
	});

	it('keeps what the user writes while the connection is restored and sends it in order once it is back', async () => {
		const { ann, bob } = await settledPair();
		const sentTexts = () => ann.sent.filter((s) => s.packet.type === 'msg').map((s) => s.packet.text);
		ann.chat.setReconnecting(true);
		await ann.chat.send('one');
		await ann.chat.send('two');
		expect(sentTexts()).toEqual([]);
		expect(ann.chat.waiting).toBe(2);
		expect(ann.chat.messages.map((m) => [m.text, m.pending ?? false])).toEqual([
			['one', true],
			['two', true]
		]);
		// The room lost after all and rejoined: still kept, then sent once both are up.
		ann.chat.onDisconnected();
		ann.chat.setReconnecting(false);
		await ann.chat.send('three');
		expect(sentTexts()).toEqual([]);
		ann.chat.onConnected();
		await vi.advanceTimersByTimeAsync(0);
		expect(sentTexts()).toEqual(['one', 'two', 'three']);
		expect(bob.chat.messages.map((m) => m.text)).toEqual(['one', 'two', 'three']);
		expect(ann.chat.messages.every((m) => !m.pending)).toBe(true);
		expect(ann.chat.waiting).toBe(0);
		await ann.chat.send('four');
		expect(sentTexts().at(-1)).toBe('four');
	});

	it('asks for history again once a restored connection is back, so what was sent while it was away reaches it', async () => {
		const { r, ann, bob } = await settledPair();
		ann.chat.setReconnecting(true);
		bob.chat.setReconnecting(true);
		await bob.chat.send('while away');
		// Bob is back first: his held message goes out to a room Ann is not yet in again.
		r.away.add('ann');
		bob.chat.setReconnecting(false);
		await vi.advanceTimersByTimeAsync(0);
		expect(bob.sent.filter((s) => s.packet.type === 'msg').map((s) => s.packet.text)).toEqual(['while away']);
		expect(ann.chat.messages).toEqual([]);
		r.away.delete('ann');
		ann.chat.setReconnecting(false);
		await vi.advanceTimersByTimeAsync(5000);
		expect(ann.chat.messages.map((m) => [m.text, m.sender.identity, m.relayed])).toEqual([['while away', 'bob', false]]);
		// A reconnect that missed nothing asks again and shows nothing twice.
		ann.chat.setReconnecting(true);
		ann.chat.setReconnecting(false);
		await vi.advanceTimersByTimeAsync(5000);
		expect(ann.chat.messages.map((m) => m.text)).toEqual(['while away']);
		// Still asking while the link is down would go nowhere: no request then.
		const requests = () => ann.sent.filter((s) => s.packet.type === 'history-req').length;
		const before = requests();
		ann.chat.setReconnecting(true);
		await vi.advanceTimersByTimeAsync(5000);
		expect(requests()).toBe(before);
	});

	it('answers one requester at most once a second, so repeated requests cannot spend everyone’s send quota', async () => {
		const r = room();
		const ann = r.join('ann', 'Ann');
		ann.chat.onConnected();
		await ann.chat.send('kept');
		const request = (from: string) => ann.chat.receive({ senderIdentity: from, senderName: from, payloadBase64: b64({ v: 1, type: 'history-req' }) });
		const answers = () => ann.sent.filter((s) => s.to).map((s) => s.to![0]);
		for (let i = 0; i < 20; i++) request('mallory');
		request('cy');
		expect(answers()).toEqual(['mallory', 'cy']);
		vi.advanceTimersByTime(999);
		request('mallory');
		expect(answers()).toEqual(['mallory', 'cy']);
		vi.advanceTimersByTime(1);
		request('mallory');
		expect(answers()).toEqual(['mallory', 'cy', 'mallory']);
	});

	it('fits each history packet to 8192 bytes by dropping its oldest entries', async () => {
		const r = room();
		const ann = r.join('ann', 'Ann');
		ann.chat.onConnected();
		for (let i = 0; i < 60; i++) {
			vi.advanceTimersByTime(1);
			await ann.chat.send(`${i} ${'x'.repeat(400)}`);
		}
		ann.chat.receive({ senderIdentity: 'cy', senderName: 'Cy', payloadBase64: b64({ v: 1, type: 'history-req' }) });
		const [reply] = ann.sent.filter((s) => s.to);
		const size = Buffer.byteLength(JSON.stringify(reply.packet));
		expect(size).toBeLessThanOrEqual(8192);
		const texts: string[] = reply.packet.messages.map((m: { text: string }) => m.text.split(' ')[0]);
		expect(texts.at(-1)).toBe('59');
		expect(texts.length).toBeLessThan(50);
		expect(Number(texts[0])).toBe(60 - texts.length);
	});
	it('holds the newest 500 messages and forgets the ids it drops', () => {
		const r = room();
		const ann = r.join('ann', 'Ann');
		const fromBob = (i: number, t: number) =>
			ann.chat.receive({ senderIdentity: 'bob', senderName: 'Bob', payloadBase64: b64({ v: 1, type: 'msg', id: id(i), text: `n${i}`, t }) });
		for (let i = 0; i <= 500; i++) fromBob(i, 10 + i);
		expect(ann.chat.messages).toHaveLength(500);
		expect(ann.chat.messages[0].id).toBe(id(1));
		// The dropped id is no duplicate any more; equal times keep their arrival order.
		fromBob(0, 510);
		expect(ann.chat.messages.slice(-2).map((m) => m.id)).toEqual([id(500), id(0)]);
		expect(ann.chat.messages[0].id).toBe(id(2));
	});

	it('stands live messages in their order of arrival at the time they came, whatever date their sender gave them', async () => {
		const { r, ann, bob } = await settledPair();
		const t0 = Date.now();
		const fromMallory = (n: number, t: number) =>
			ann.chat.receive({ senderIdentity: 'mallory', senderName: 'Mallory', payloadBase64: b64({ v: 1, type: 'msg', id: id(n), text: `m${n}`, t }) });
		fromMallory(1, 9999999999999);
		vi.advanceTimersByTime(5);
		await bob.chat.send('after the far-dated one');
		vi.advanceTimersByTime(5);
		fromMallory(2, 0);
		expect(ann.chat.messages.map((m) => [m.text, m.t])).toEqual([
			['m1', t0],
			['after the far-dated one', t0 + 5],
			['m2', t0 + 10]
		]);
		// History from before one joined goes in by its date, never later than now.
		r.away.add('bob');
		ann.chat.onDisconnected();
		ann.chat.onConnected();
		await vi.advanceTimersByTimeAsync(0);
		const entry = (n: number, t: number) => ({ id: id(n), text: `h${n}`, t, senderIdentity: 'bob', senderName: 'Bob' });
		ann.chat.receive({ senderIdentity: 'bob', senderName: 'Bob', payloadBase64: b64({ v: 1, type: 'history', messages: [entry(3, t0 + 7), entry(4, 9999999999999)] }) });
		expect(ann.chat.messages.map((m) => m.text)).toEqual(['m1', 'after the far-dated one', 'h3', 'm2', 'h4']);
		expect(ann.chat.messages.at(-1)!.t).toBe(Date.now());
	});

	it('keeps a message the core still held when the connection went down, and sends it in its place once the room is back', async () => {
		// A core that holds each message 50 ms and then fails it while the
		// room is gone (its engine closed under the call), as when the server
		// timed this member out during a stall; a failure in the room stays a
		// failure the user is told of.
		let roomUp = true;
		const { ann, bob, notices } = overCore(
			(packet, payloadBase64, bob) =>
				new Promise<void>((resolve, reject) =>
					setTimeout(() => {
						if (!roomUp) return reject(new Error('engine: connection error: closed'));
						if (packet.text === 'refused') return reject(new Error('chat is sending too fast; try again in a moment'));
						bob.receive({ senderIdentity: 'ann', senderName: 'Ann', payloadBase64 });
						resolve();
					}, 50)
				)
		);
		ann.onConnected();
		bob.onConnected();
		const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
		void ann.send('one');
		void ann.send('two');
		await vi.advanceTimersByTimeAsync(10);
		// The room goes while "one" is with the core and "two" waits its turn.
		roomUp = false;
		ann.onDisconnected();
		void ann.send('three');
		await vi.advanceTimersByTimeAsync(200);
		expect(notices).toEqual([]);
		expect(ann.waiting).toBe(3);
		expect(ann.messages.map((m) => [m.text, m.pending ?? false])).toEqual([
			['one', true],
			['two', true],
			['three', true]
		]);
		roomUp = true;
		ann.onConnected();
		await vi.advanceTimersByTimeAsync(500);
		expect(bob.messages.map((m) => m.text)).toEqual(['one', 'two', 'three']);
		expect(ann.waiting).toBe(0);
		expect(ann.messages.every((m) => !m.pending)).toBe(true);
		void ann.send('refused');
		await vi.advanceTimersByTimeAsync(100);
		expect(notices).toEqual(["Couldn't send your message. Check your connection and try again."]);
		expect(ann.waiting).toBe(0);
		// The refused one shows as not sent; those that went do not.
		expect(ann.messages.map((m) => [m.text, m.failed ?? false])).toEqual([
			['one', false],
			['two', false],
			['three', false],
			['refused', true]
		]);
		logged.mockRestore();
	});

	it('sends a message only once the core has answered for the one before, so a slow publish is not overtaken', async () => {
		// A core that takes 50 ms over the first publish and 1 ms over the
		// others, handing each to Bob once it is done; the second fails.
		let calls = 0;
		const { ann, bob, notices } = overCore((_packet, payloadBase64, bob) => {
			const n = ++calls;
			return new Promise<void>((resolve, reject) =>
				setTimeout(
					() => {
						if (n === 2) return reject(new Error('chat is sending too fast; try again in a moment'));
						bob.receive({ senderIdentity: 'ann', senderName: 'Ann', payloadBase64 });
						resolve();
					},
					n === 1 ? 50 : 1
				)
			);
		});
		ann.onConnected();
		bob.onConnected();
		const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
		void ann.send('one');
		void ann.send('two');
		void ann.post({ id: 'tavix.timer', name: 'Timer' }, 'three');
		void ann.send('four');
		await vi.advanceTimersByTimeAsync(10);
		expect(calls).toBe(1);
		await vi.advanceTimersByTimeAsync(100);
		expect(bob.messages.map((m) => m.text)).toEqual(['one', 'three', 'four']);
		expect(ann.messages.map((m) => m.text)).toEqual(['one', 'two', 'three', 'four']);
		expect(notices).toEqual(["Couldn't send your message. Check your connection and try again."]);
		logged.mockRestore();
	});

	// Arrivals from the core: who sent, the text, when the sender dated it
	// (ms after the start) and how long after the one before it came.
	it.each([
		{
			what: 'overtaken on the way',
			arrivals: [
				['mallory', 'm2', 1, 0],
				['mallory', 'm1', 0, 3]
			],
			shown: ['m1', 'm2']
		},
		{
			what: 'overtaken past another’s',
			arrivals: [
				['mallory', 'm2', 1, 0],
				['bob', 'b1', 5, 1],
				['mallory', 'm1', 0, 1]
			],
			shown: ['m1', 'm2', 'b1']
		},
		{
			what: 'three in any order',
			arrivals: [
				['mallory', 'm3', 2, 0],
				['mallory', 'm1', 0, 1],
				['mallory', 'm2', 1, 1]
			],
			shown: ['m1', 'm2', 'm3']
		},
		{
			what: 'another sender dated earlier',
			arrivals: [
				['mallory', 'm1', 1, 0],
				['bob', 'b1', 0, 1]
			],
			shown: ['m1', 'b1']
		},
		{
			what: 'arrived far apart',
			arrivals: [
				['mallory', 'm2', 1, 0],
				['mallory', 'm1', 0, 2500]
			],
			shown: ['m2', 'm1']
		},
		{
			what: 'dated far apart',
			arrivals: [
				['mallory', 'm2', 10000, 0],
				['mallory', 'm1', 0, 1]
			],
			shown: ['m2', 'm1']
		}
	] as { what: string; arrivals: [string, string, number, number][]; shown: string[] }[])(
		'stands one sender’s quick messages in the order the sender dated them: $what',
		({ arrivals, shown }) => {
			const ann = room().join('ann', 'Ann');
			const t0 = Date.now();
			arrivals.forEach(([from, text, dated, after], n) => {
				vi.advanceTimersByTime(after);
				ann.chat.receive({ senderIdentity: from, senderName: from, payloadBase64: b64({ v: 1, type: 'msg', id: id(n), text, t: t0 + dated }) });
			});
			expect(ann.chat.messages.map((m) => m.text)).toEqual(shown);
			const times = ann.chat.messages.map((m) => m.t);
			expect(times).toEqual([...times].sort((a, b) => a - b));
		}
	);

	it('lets a flood push out only the flooder’s own messages, never the user’s or anyone else’s', async () => {
		const { ann, bob } = await settledPair();
		await ann.chat.send('mine');
		await bob.chat.send('from bob');
		for (let i = 0; i < 600; i++) {
			vi.advanceTimersByTime(1);
			ann.chat.receive({ senderIdentity: 'mallory', senderName: 'Mallory', payloadBase64: b64({ v: 1, type: 'msg', id: id(i), text: `flood ${i}`, t: 9999999999999 }) });
		}
		expect(ann.chat.messages).toHaveLength(500);
		expect(ann.chat.messages.slice(0, 3).map((m) => m.text)).toEqual(['mine', 'from bob', 'flood 102']);
		expect(ann.chat.messages.at(-1)!.text).toBe('flood 599');
		// Later words of others still come in, and the flood makes room for them.
		await bob.chat.send('still here');
		expect(ann.chat.messages.map((m) => m.text).filter((t) => !t.startsWith('flood'))).toEqual(['mine', 'from bob', 'still here']);
		expect(ann.chat.messages).toHaveLength(500);
		// Of two who hold as much, the older message goes first.
		const even = room().join('cy', 'Cy');
		for (let i = 0; i < 250; i++)
			for (const who of ['dee', 'eve'])
				even.chat.receive({ senderIdentity: who, senderName: who, payloadBase64: b64({ v: 1, type: 'msg', id: `${who}-${id(i)}`, text: `${who} ${i}`, t: 1 }) });
		even.chat.receive({ senderIdentity: 'dee', senderName: 'dee', payloadBase64: b64({ v: 1, type: 'msg', id: id(999), text: 'dee 250', t: 1 }) });
		expect(even.chat.messages.slice(0, 2).map((m) => m.text)).toEqual(['eve 0', 'dee 1']);
	});

	it('keeps every word the user typed when many senders flood, each holding fewer than the user', async () => {
		const { ann } = await settledPair();
		for (let i = 0; i < 30; i++) await ann.chat.send(`mine ${i}`);
		// Twenty senders, fifty each: a thousand, of which none holds thirty.
		for (let i = 0; i < 50; i++)
			for (let s = 0; s < 20; s++) {
				vi.advanceTimersByTime(1);
				ann.chat.receive({ senderIdentity: `s${s}`, senderName: `S${s}`, payloadBase64: b64({ v: 1, type: 'msg', id: `s${s}-${id(i)}`, text: `s${s} ${i}`, t: 1 }) });
			}
		expect(ann.chat.messages).toHaveLength(500);
		expect(ann.chat.messages.filter((m) => m.self).map((m) => m.text)).toEqual([...Array(30).keys()].map((i) => `mine ${i}`));
		expect(ann.chat.messages.at(-1)!.text).toBe('s19 49');
		// A plug-in's answers in the user's name count as the plug-in's: its flood is one sender's among the rest.
		const timer = { id: 'com.tavix.timer', name: 'Timer' };
		for (let i = 0; i < 600; i++) ann.chat.notice(timer, `tick ${i}`);
		expect(ann.chat.messages).toHaveLength(500);
		expect(ann.chat.messages.filter((m) => m.self && !m.via)).toHaveLength(30);
		expect(ann.chat.messages.filter((m) => !m.self).length).toBeGreaterThan(0);
	});

	it('lets the user’s own words go, oldest first, only from a store that holds nothing else', async () => {
		const { ann } = await settledPair();
		for (let i = 0; i <= 500; i++) await ann.chat.send(`mine ${i}`);
		expect(ann.chat.messages).toHaveLength(500);
		expect(ann.chat.messages[0].text).toBe('mine 1');
		ann.chat.receive({ senderIdentity: 'bob', senderName: 'Bob', payloadBase64: b64({ v: 1, type: 'msg', id: id(1), text: 'from bob', t: 1 }) });
		expect(ann.chat.messages.map((m) => m.text).slice(0, 1)).toEqual(['mine 2']);
		expect(ann.chat.messages.at(-1)!.text).toBe('from bob');
	});
});
