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
	const join = (identity: string, name: string) => {
		const notices: string[] = [];
		const sent: { to?: string[]; packet: any }[] = [];
		const chat = createChatService({
			localIdentity: () => identity,
			localName: () => name,
			nameOf: () => null,
			notice: (t) => notices.push(t),
			publish: async (payloadBase64, to) => {
				sent.push({ to, packet: JSON.parse(Buffer.from(payloadBase64, 'base64').toString()) });
				for (const [other, c] of clients) if (other !== identity && (!to || to.includes(other))) c.chat.receive({ senderIdentity: identity, senderName: name, payloadBase64 });
			}
		});
		clients.set(identity, { chat, notices, sent });
		return clients.get(identity)!;
	};
	return { join };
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
		const r = room();
		const ann = r.join('ann', 'Ann');
		const bob = r.join('bob', 'Bob');
		ann.chat.onConnected();
		bob.chat.onConnected();
		await vi.advanceTimersByTimeAsync(5000);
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
});
